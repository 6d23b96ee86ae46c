// Protection of small secrets at rest (the stored password and stream key): sealed so that only
// this OS user on this machine can open them. Stateless for callers; any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class IDataProtector {
 public:
  virtual ~IDataProtector() = default;
  // Seals plain into blob. purpose binds the blob to one use ("pwd", "StrKey"), so a blob stored
  // for one member does not open as another. False when no key can be had; blob is then empty.
  virtual bool Protect(std::span<const uint8_t> plain, std::string_view purpose,
                       std::vector<uint8_t>& blob) = 0;
  // Opens a blob sealed by Protect with the same purpose. False for a blob sealed with another
  // key, tampered with or malformed, and when no key exists; plain is then empty.
  virtual bool Unprotect(std::span<const uint8_t> blob, std::string_view purpose,
                         std::vector<uint8_t>& plain) = 0;
};

// AES-256-GCM with a random per-user key kept in <keyDir>/user.key (folder 0700, file 0600, owned
// by the user). The key is made on the first Protect; a key file that another user owns or that
// others can read is refused, as if there were none.
std::unique_ptr<IDataProtector> MakeKeyFileProtector(std::string keyDir);

// $XDG_CONFIG_HOME/castora, else $HOME/.config/castora; empty when neither is set.
std::string DefaultProtectorKeyDir();

// The protector the account file uses: a key-file protector on DefaultProtectorKeyDir() unless
// one was installed. Installing replaces it for the rest of the process (tests point it at a
// temporary folder).
std::shared_ptr<IDataProtector> DataProtector();
void SetDataProtector(std::unique_ptr<IDataProtector> protector);
