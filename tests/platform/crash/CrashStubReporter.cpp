// A stand-in for the crash-report uploader: records the argument vector it was started with as
// NUL-terminated strings in reporter-<pid>.args beside itself, one file per run.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string path = self;
  path = path.substr(0, path.rfind('/')) + "/reporter-" + std::to_string(getpid()) + ".args";
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  for (int i = 0; i < argc; ++i) {
    if (write(fd, argv[i], strlen(argv[i]) + 1) < 0) return 1;
  }
  close(fd);
  // Appears whole: the test reads it as soon as it exists.
  return rename(temp.c_str(), path.c_str()) == 0 ? 0 : 1;
}
