// Path checks, whole text files in code page 936, and the running program's path, name and
// version. Stateless and safe from any thread. Wide paths are handed to the file system as UTF-8.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Callers test in this order: IsDirExist (a folder is refused), IsFileExist, then
// IsFileReadAble or IsFileWriteAble. A path that cannot be examined is neither.
bool IsDirExist(const std::wstring& path);
bool IsFileExist(const std::wstring& path);
bool IsFileReadAble(const std::wstring& path);
bool IsFileWriteAble(const std::wstring& path);

// The file's code page 936 text with its line breaks (LF or CR LF) dropped, the lines joined.
// Empty when the file cannot be read or is not code page 936 text.
std::wstring ReadTextFile(const std::wstring& path);
// Replaces the file's content with the text in code page 936. Returns an empty string on success,
// else an error text; the whole text is converted first and written to a temporary file beside
// the target that is renamed over it, so a failed or interrupted save leaves the old file whole.
// A new file is readable by its owner only (it holds account data); an existing one keeps its
// mode, or with ownerOnly loses what it granted others, before anything is written.
std::wstring WriteTextFile(const std::wstring& path, const std::wstring& text,
                           bool ownerOnly = false);

// Byte-level forms shared with the INI file. ReadFileBytes fails on a folder or unreadable file;
// WriteFileAtomically returns an empty string on success, else the reason. An existing target
// keeps its permission bits (with ownerOnly only its owner's); a new one gets newFileMode (less
// the umask). The temporary file has its final mode before the first byte goes into it.
bool ReadFileBytes(const std::string& utf8Path, std::string& bytes);
std::string WriteFileAtomically(const std::string& utf8Path, std::string_view bytes,
                                mode_t newFileMode, bool ownerOnly = false);

// The running program's file, its folder (no trailing "/") and its name without the extension.
std::wstring GetExePath();
std::wstring GetExeDir();
std::wstring GetExeName();
// The folder part of a path, up to (not including) its last "/".
std::wstring PathDir(std::wstring_view path);
// The name part of a path, cut before its last "." (a name without "." or starting with "." stays
// whole).
std::wstring PathStem(std::wstring_view path);

// Version texts are four numbers joined by "." and are compiled into this build. GetFileVersion
// knows only the running program's own file; any other path has no version ("").
std::string GetFileVersion(const std::wstring& path);
std::string GetExeVersion();
std::wstring GetExeVersionW();
