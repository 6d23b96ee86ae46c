// A stand-in for the updater, built as zelUpdate beside the update check's tests. It writes what
// it was started with into the folder of its -f path, as "updater-argv.txt": its arguments, one a
// line, then a line "fds" followed by the descriptors it holds open. Then it ends.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-f") file = argv[i + 1];
  }
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return 2;

  std::string fds = "fds";
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      fds += " " + std::string(entry->d_name);
    }
    closedir(dir);
  }
  // Written whole under a temporary name first, so the test never reads half of it.
  const std::string record = file.substr(0, slash) + "/updater-argv.txt";
  {
    std::ofstream out(record + ".part");
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out << fds << '\n';
  }
  return std::rename((record + ".part").c_str(), record.c_str()) == 0 ? 0 : 1;
}
