// The key-file backend of IDataProtector: AES-256-GCM (OpenSSL) under a 256-bit key read from, or
// made once in, a per-user key file. Any thread; the cached key is guarded by the object's mutex.
#include "platform/dataprotect/DataProtector.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

// Blob layout: version byte, random nonce, ciphertext, tag. The version lets a later format
// coexist with files already written.
constexpr uint8_t kBlobVersion = 1;
// GCM's standard nonce size; a fresh random nonce per blob, so a key seals many values safely.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;  // AES-256
constexpr const char* kKeyFileName = "user.key";

using Key = std::array<uint8_t, kKeySize>;

struct CipherCtxCloser {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxCloser>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates each missing folder of path with mode 0700. The last folder must be a real directory of
// this user; it is closed to group and others (other programs of ours may have made it 0755).
bool EnsurePrivateDir(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  return (st.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder's entries (a file linked or a folder made in it) durable.
bool SyncFolder(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && fsync(fd.get()) == 0;
}

class KeyFileProtector final : public IDataProtector {
 public:
  explicit KeyFileProtector(std::string keyDir) : keyDir_(std::move(keyDir)) {}
  ~KeyFileProtector() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  bool Protect(std::span<const uint8_t> plain, std::string_view purpose,
               std::vector<uint8_t>& blob) override {
    blob.clear();
    std::lock_guard lock(mutex_);
    if (!LoadKey(true)) return false;
    std::vector<uint8_t> out(1 + kNonceSize + plain.size() + kTagSize);
    out[0] = kBlobVersion;
    uint8_t* nonce = out.data() + 1;
    uint8_t* cipher = nonce + kNonceSize;
    uint8_t* tag = cipher + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), nonce) != 1 ||
        !AddAad(ctx.get(), purpose, true) ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
      return false;
    }
    blob = std::move(out);
    return true;
  }

  bool Unprotect(std::span<const uint8_t> blob, std::string_view purpose,
                 std::vector<uint8_t>& plain) override {
    plain.clear();
    if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kBlobVersion) return false;
    std::lock_guard lock(mutex_);
    if (!LoadKey(false)) return false;
    const uint8_t* nonce = blob.data() + 1;
    const uint8_t* cipher = nonce + kNonceSize;
    size_t cipherSize = blob.size() - 1 - kNonceSize - kTagSize;
    std::array<uint8_t, kTagSize> tag{};
    std::copy(cipher + cipherSize, cipher + cipherSize + kTagSize, tag.begin());
    std::vector<uint8_t> out(cipherSize);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), nonce) != 1 ||
        !AddAad(ctx.get(), purpose, false) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    plain = std::move(out);
    return true;
  }

 private:
  static bool AddAad(EVP_CIPHER_CTX* ctx, std::string_view purpose, bool encrypt) {
    if (purpose.empty()) return true;
    int len = 0;
    auto* aad = reinterpret_cast<const unsigned char*>(purpose.data());
    int size = static_cast<int>(purpose.size());
    return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad, size) == 1
                   : EVP_DecryptUpdate(ctx, nullptr, &len, aad, size) == 1;
  }

  // Reads the key into key_ (caller holds mutex_). With create, a missing key file is made: the
  // key goes to a private temporary file that is then linked to its name, which fails when another
  // process got there first; that process's key is then read.
  bool LoadKey(bool create) {
    if (key_) return true;
    if (keyDir_.empty()) return false;
    std::string path = keyDir_ + "/" + kKeyFileName;
    if (ReadKeyFile(path)) return true;
    if (!create || errno != ENOENT || !EnsurePrivateDir(keyDir_)) return false;

    std::string tmp = path + ".XXXXXX";
    int rawFd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (rawFd < 0) return false;
    UniqueFd fd(rawFd);
    Key fresh{};
    bool written = RAND_bytes(fresh.data(), kKeySize) == 1 &&
                   WriteAll(fd.get(), fresh.data(), fresh.size()) && fsync(fd.get()) == 0;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    bool linked = written && link(tmp.c_str(), path.c_str()) == 0;
    bool lostRace = written && !linked && errno == EEXIST;
    unlink(tmp.c_str());
    if (!linked && !lostRace) return false;
    // The key's name (and a folder made for it) must be on disk before anything is sealed with
    // it: after a power loss, secrets sealed with a key that vanished could never be opened.
    if (linked && !(SyncFolder(keyDir_) && SyncFolder(ParentFolder(keyDir_)))) return false;
    return ReadKeyFile(path);
  }

  // True when path is a regular file of this user, closed to group and others, holding exactly
  // one key. errno is ENOENT when the file does not exist.
  bool ReadKeyFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize)) {
      errno = EACCES;
      return false;
    }
    Key key{};
    if (!ReadAll(fd.get(), key.data(), key.size())) {
      OPENSSL_cleanse(key.data(), key.size());
      errno = EIO;
      return false;
    }
    key_ = key;
    OPENSSL_cleanse(key.data(), key.size());
    return true;
  }

  const std::string keyDir_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

std::mutex g_protectorMutex;
std::shared_ptr<IDataProtector> g_protector;

}  // namespace

std::unique_ptr<IDataProtector> MakeKeyFileProtector(std::string keyDir) {
  return std::make_unique<KeyFileProtector>(std::move(keyDir));
}

std::string DefaultProtectorKeyDir() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/castora";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/castora";
  return "";
}

std::shared_ptr<IDataProtector> DataProtector() {
  std::lock_guard lock(g_protectorMutex);
  if (!g_protector) g_protector = MakeKeyFileProtector(DefaultProtectorKeyDir());
  return g_protector;
}

void SetDataProtector(std::unique_ptr<IDataProtector> protector) {
  std::lock_guard lock(g_protectorMutex);
  g_protector = std::move(protector);
}
