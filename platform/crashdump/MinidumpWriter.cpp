// The minidump writer. It runs inside a signal handler on the crashing thread: only system calls
// (open, read, write, lseek, close, pipe2, uname, clock_gettime) on static storage, and memory of
// the process is read through a pipe, which turns an unmapped address into an error instead of a
// second fault.
#include "platform/crashdump/MinidumpWriter.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/crashdump/MinidumpFormat.h"

namespace crashdump {
namespace {

using namespace minidump;

// The x86-64 ABI lets a function use 128 bytes below its stack pointer without moving it.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kPageSize = 4096;
// Shared objects a process maps; a Qt program has about 150.
constexpr int kMaxModules = 1024;
// A build id is 20 bytes with the usual linker setting; other hashes are at most 64.
constexpr size_t kMaxBuildId = 64;
// Notes beyond this many bytes of a note segment are not searched for the build id.
constexpr size_t kMaxNoteBytes = 4096;
// The kernel sets this in uc_flags when the saved context holds a valid ss.
constexpr unsigned long kSigcontextHasSs = 0x2;

// Streams in the order they appear in the directory.
enum StreamIndex {
  kSystemInfo,
  kMiscInfo,
  kException,
  kModuleList,
  kThreadList,
  kMemoryList,
  kLinuxMaps,
  kLinuxProcStatus,
  kStreamCount
};

// Static storage of the writer: the stacks of a crashed thread are too small for it.
struct Storage {
  ContextAmd64 context;
  Module modules[kMaxModules];
  char lines[PATH_MAX + 512];  // one line of /proc/self/maps being assembled
  char chunk[4096];            // file bytes and memory on their way into the dump
  char mapsChunk[4096];        // /proc/self/maps as read
  char16_t name[PATH_MAX + 1];
  char currentPath[PATH_MAX + 1];
  uint8_t notes[kMaxNoteBytes];
  Elf64_Phdr headers[64];
};
Storage g_storage;
int g_processorCount = 1;

// The pipe through which process memory is read; valid while a dump is written.
int g_memoryPipe[2] = {-1, -1};

// Copies up to size bytes from address: as many as are mapped readable from its start.
size_t SafeRead(void* to, uint64_t address, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t piece = size - done < sizeof g_storage.chunk ? size - done : sizeof g_storage.chunk;
    ssize_t in = write(g_memoryPipe[1], reinterpret_cast<const void*>(address + done), piece);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) break;
    size_t got = 0;
    while (got < static_cast<size_t>(in)) {
      ssize_t out =
          read(g_memoryPipe[0], static_cast<char*>(to) + done + got, static_cast<size_t>(in) - got);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) return done + got;
      got += static_cast<size_t>(out);
    }
    done += got;
    if (got < piece) break;
  }
  return done;
}

// Appends to the dump file and hands out the file offsets of what it wrote. After the first failed
// write it writes nothing more and reports the failure at the end.
class DumpFile {
 public:
  explicit DumpFile(int fd) : fd_(fd) {}

  bool ok() const { return ok_; }
  uint32_t position() const { return position_; }

  uint32_t Append(const void* data, size_t size) {
    uint32_t at = position_;
    if (WriteAll(data, size)) position_ += static_cast<uint32_t>(size);
    return at;
  }

  uint32_t AppendZeros(size_t size) {
    static const char kZeros[256] = {};
    uint32_t at = position_;
    while (size > 0) {
      size_t piece = size < sizeof kZeros ? size : sizeof kZeros;
      Append(kZeros, piece);
      size -= piece;
    }
    return at;
  }

  void AlignTo(uint32_t alignment) {
    uint32_t rest = position_ % alignment;
    if (rest != 0) AppendZeros(alignment - rest);
  }

  // Copies process memory; what cannot be read is written as zeros.
  uint32_t AppendMemory(uint64_t address, uint64_t size) {
    uint32_t at = position_;
    while (size > 0) {
      size_t piece = size < sizeof g_storage.chunk ? size : sizeof g_storage.chunk;
      size_t got = SafeRead(g_storage.chunk, address, piece);
      memset(g_storage.chunk + got, 0, piece - got);
      Append(g_storage.chunk, piece);
      address += piece;
      size -= piece;
    }
    return at;
  }

  // A counted UTF-16 string from UTF-8 bytes (malformed bytes become U+FFFD).
  uint32_t AppendString(const char* utf8, size_t length) {
    size_t units = 0;
    const size_t capacity = sizeof g_storage.name / sizeof g_storage.name[0] - 2;
    for (size_t i = 0; i < length && units < capacity;) {
      uint32_t c = static_cast<unsigned char>(utf8[i]);
      int extra = c < 0x80           ? 0
                  : (c >> 5) == 0x6  ? 1
                  : (c >> 4) == 0xE  ? 2
                  : (c >> 3) == 0x1E ? 3
                                     : -1;
      uint32_t code = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
      bool valid = extra >= 0 && i + extra < length;
      for (int k = 1; valid && k <= extra; ++k) {
        uint32_t next = static_cast<unsigned char>(utf8[i + k]);
        valid = (next & 0xC0) == 0x80;
        code = (code << 6) | (next & 0x3F);
      }
      if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
        extra = 0;
      }
      i += static_cast<size_t>(extra) + 1;
      if (code >= 0x10000) {
        code -= 0x10000;
        g_storage.name[units++] = static_cast<char16_t>(0xD800 + (code >> 10));
        g_storage.name[units++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
      } else {
        g_storage.name[units++] = static_cast<char16_t>(code);
      }
    }
    g_storage.name[units] = 0;
    AlignTo(4);
    uint32_t bytes = static_cast<uint32_t>(units * sizeof(char16_t));
    uint32_t at = Append(&bytes, sizeof bytes);
    Append(g_storage.name, bytes + sizeof(char16_t));
    return at;
  }

  // Copies a whole file (a /proc file whose size is not known beforehand).
  LocationDescriptor AppendFile(const char* path) {
    LocationDescriptor where{0, position_};
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return where;
    for (;;) {
      ssize_t n = read(in, g_storage.chunk, sizeof g_storage.chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Append(g_storage.chunk, static_cast<size_t>(n));
      where.dataSize += static_cast<uint32_t>(n);
    }
    close(in);
    return where;
  }

  void WriteAt(uint32_t at, const void* data, size_t size) {
    if (!ok_) return;
    if (lseek(fd_, at, SEEK_SET) < 0 || !WriteAll(data, size) ||
        lseek(fd_, position_, SEEK_SET) < 0) {
      ok_ = false;
    }
  }

 private:
  bool WriteAll(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (ok_ && size > 0) {
      ssize_t n = write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return ok_;
  }

  int fd_;
  uint32_t position_ = 0;
  bool ok_ = true;
};

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool readable = false;
  const char* path = nullptr;
  size_t pathLength = 0;
};

bool ParseNumber(const char*& p, const char* end, int base, uint64_t& value) {
  const char* first = p;
  value = 0;
  for (; p < end; ++p) {
    int digit = *p >= '0' && *p <= '9'                 ? *p - '0'
                : base == 16 && *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                                       : -1;
    if (digit < 0) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return p > first;
}

bool Expect(const char*& p, const char* end, char c) {
  if (p >= end || *p != c) return false;
  ++p;
  return true;
}

bool ParseMapping(const char* line, size_t length, Mapping& m) {
  const char* p = line;
  const char* end = line + length;
  uint64_t ignored = 0;
  if (!ParseNumber(p, end, 16, m.start) || !Expect(p, end, '-') ||
      !ParseNumber(p, end, 16, m.end) || !Expect(p, end, ' ') || end - p < 5) {
    return false;
  }
  m.readable = p[0] == 'r';
  p += 4;
  if (!Expect(p, end, ' ') || !ParseNumber(p, end, 16, m.offset) || !Expect(p, end, ' ') ||
      !ParseNumber(p, end, 16, ignored) || !Expect(p, end, ':') ||
      !ParseNumber(p, end, 16, ignored) || !Expect(p, end, ' ') ||
      !ParseNumber(p, end, 10, m.inode)) {
    return false;
  }
  while (p < end && *p == ' ') ++p;
  m.path = p;
  m.pathLength = static_cast<size_t>(end - p);
  return true;
}

// Reads /proc/self/maps line by line into static storage.
class MapsReader {
 public:
  MapsReader() : fd_(open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
  ~MapsReader() {
    if (fd_ >= 0) close(fd_);
  }
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  bool Next(Mapping& m) {
    for (;;) {
      size_t length = 0;
      if (!NextLine(length)) return false;
      if (ParseMapping(g_storage.lines, length, m)) return true;
    }
  }

 private:
  // Assembles the next line; a line longer than the buffer is passed over.
  bool NextLine(size_t& length) {
    bool overlong = false;
    length = 0;
    for (;;) {
      if (next_ == end_) {
        if (fd_ < 0) return false;
        ssize_t n = read(fd_, g_storage.mapsChunk, sizeof g_storage.mapsChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return length > 0 && !overlong;
        next_ = 0;
        end_ = static_cast<size_t>(n);
      }
      char c = g_storage.mapsChunk[next_++];
      if (c == '\n') {
        if (!overlong) return true;
        overlong = false;
        length = 0;
        continue;
      }
      if (length < sizeof g_storage.lines) {
        g_storage.lines[length++] = c;
      } else {
        overlong = true;
      }
    }
  }

  int fd_;
  size_t next_ = 0;
  size_t end_ = 0;
};

// The GNU build id from the note segments of the ELF file mapped at base.
size_t ReadBuildId(uint64_t base, uint8_t* id) {
  Elf64_Ehdr header;
  if (SafeRead(&header, base, sizeof header) != sizeof header ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return 0;
  }
  size_t count = header.e_phnum;
  if (count > sizeof g_storage.headers / sizeof g_storage.headers[0]) {
    count = sizeof g_storage.headers / sizeof g_storage.headers[0];
  }
  size_t bytes = count * sizeof(Elf64_Phdr);
  if (SafeRead(g_storage.headers, base + header.e_phoff, bytes) != bytes) return 0;
  // Position-independent files are linked at 0 and shifted by their load address; others are
  // mapped where they were linked.
  uint64_t firstLoad = UINT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Phdr& ph = g_storage.headers[i];
    if (ph.p_type == PT_LOAD && ph.p_vaddr < firstLoad) firstLoad = ph.p_vaddr;
  }
  if (firstLoad == UINT64_MAX) return 0;
  uint64_t bias = base - (firstLoad & ~(kPageSize - 1));
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Phdr& ph = g_storage.headers[i];
    if (ph.p_type != PT_NOTE) continue;
    size_t size = ph.p_filesz < kMaxNoteBytes ? ph.p_filesz : kMaxNoteBytes;
    size = SafeRead(g_storage.notes, bias + ph.p_vaddr, size);
    for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= size;) {
      Elf64_Nhdr note;
      memcpy(&note, g_storage.notes + at, sizeof note);
      size_t name = at + sizeof note;
      size_t desc = name + ((note.n_namesz + 3) & ~3u);
      size_t next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > size || next <= at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(g_storage.notes + name, "GNU", 4) == 0 && note.n_descsz <= kMaxBuildId) {
        memcpy(id, g_storage.notes + desc, note.n_descsz);
        return note.n_descsz;
      }
      at = next;
    }
  }
  return 0;
}

bool IsElf(uint64_t address) {
  char magic[SELFMAG];
  return SafeRead(magic, address, sizeof magic) == sizeof magic &&
         memcmp(magic, ELFMAG, SELFMAG) == 0;
}

void FillContext(const ucontext_t* uc, ContextAmd64& c) {
  memset(&c, 0, sizeof c);
  const greg_t* r = uc->uc_mcontext.gregs;
  auto reg = [&](int index) { return static_cast<uint64_t>(r[index]); };
  c.contextFlags = kContextControl | kContextInteger | kContextSegments;
  c.rax = reg(REG_RAX);
  c.rcx = reg(REG_RCX);
  c.rdx = reg(REG_RDX);
  c.rbx = reg(REG_RBX);
  c.rsp = reg(REG_RSP);
  c.rbp = reg(REG_RBP);
  c.rsi = reg(REG_RSI);
  c.rdi = reg(REG_RDI);
  c.r8 = reg(REG_R8);
  c.r9 = reg(REG_R9);
  c.r10 = reg(REG_R10);
  c.r11 = reg(REG_R11);
  c.r12 = reg(REG_R12);
  c.r13 = reg(REG_R13);
  c.r14 = reg(REG_R14);
  c.r15 = reg(REG_R15);
  c.rip = reg(REG_RIP);
  c.eflags = static_cast<uint32_t>(reg(REG_EFL));
  uint64_t segments = reg(REG_CSGSFS);  // cs, gs, fs and (when flagged) ss, 16 bits each
  c.segCs = static_cast<uint16_t>(segments);
  c.segGs = static_cast<uint16_t>(segments >> 16);
  c.segFs = static_cast<uint16_t>(segments >> 32);
  c.segSs = (uc->uc_flags & kSigcontextHasSs) != 0 ? static_cast<uint16_t>(segments >> 48) : 0;
  if (uc->uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c.floatSave);
    memcpy(c.floatSave, uc->uc_mcontext.fpregs, sizeof c.floatSave);
    c.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
    c.contextFlags |= kContextFloatingPoint;
  }
}

// Release "6.1.0-18-amd64" gives 6, 1 and 0.
void ParseRelease(const char* release, uint32_t (&numbers)[3]) {
  const char* p = release;
  const char* end = release + strnlen(release, sizeof(utsname::release));
  for (uint32_t& n : numbers) {
    uint64_t value = 0;
    n = ParseNumber(p, end, 10, value) ? static_cast<uint32_t>(value) : 0;
    if (!Expect(p, end, '.')) break;
  }
}

uint32_t WriteSystemInfo(DumpFile& out) {
  SystemInfo info{};
  info.processorArchitecture = kArchitectureAmd64;
  info.numberOfProcessors = static_cast<uint8_t>(g_processorCount > 255 ? 255 : g_processorCount);
  info.platformId = kPlatformLinux;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    info.vendorId[0] = b;
    info.vendorId[1] = d;
    info.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    info.versionInformation = a;
    info.featureInformation = d;
    info.processorLevel = static_cast<uint16_t>((a >> 8) & 0xF);
    info.processorRevision = static_cast<uint16_t>(a & 0xFFFF);
  }
  // The system's name for the reader: release and build of the kernel.
  utsname names{};
  char version[sizeof names.release + sizeof names.version + 1] = {};
  if (uname(&names) == 0) {
    uint32_t numbers[3] = {};
    ParseRelease(names.release, numbers);
    info.majorVersion = numbers[0];
    info.minorVersion = numbers[1];
    info.buildNumber = numbers[2];
    size_t r = strnlen(names.release, sizeof names.release);
    memcpy(version, names.release, r);
    version[r] = ' ';
    memcpy(version + r + 1, names.version, strnlen(names.version, sizeof names.version));
  }
  uint32_t at = out.Append(&info, sizeof info);
  uint32_t csd = out.AppendString(version, strlen(version));
  info.csdVersionRva = csd;
  out.WriteAt(at, &info, sizeof info);
  return at;
}

bool IsFaultSignal(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
}

}  // namespace

void PrepareMinidumpWriter() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  g_processorCount = count > 0 ? static_cast<int>(count) : 1;
}

bool WriteMinidump(int fd, int signo, const siginfo_t* info, const ucontext_t* uc) {
  if (pipe2(g_memoryPipe, O_CLOEXEC) != 0) g_memoryPipe[0] = g_memoryPipe[1] = -1;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  DumpFile out(fd);
  Directory directory[kStreamCount] = {};
  out.AppendZeros(sizeof(Header) + sizeof directory);

  directory[kSystemInfo] = {kSystemInfoStream, {sizeof(SystemInfo), WriteSystemInfo(out)}};

  MiscInfo misc{};
  misc.sizeOfInfo = sizeof misc;
  misc.flags1 = kMiscInfoProcessId;
  misc.processId = pid;
  directory[kMiscInfo] = {kMiscInfoStream, {sizeof misc, out.Append(&misc, sizeof misc)}};

  ContextAmd64& context = g_storage.context;
  FillContext(uc, context);
  out.AlignTo(16);
  LocationDescriptor contextAt{sizeof context, out.Append(&context, sizeof context)};

  ExceptionStream exception{};
  exception.threadId = tid;
  exception.exceptionCode = static_cast<uint32_t>(signo);
  exception.exceptionFlags = static_cast<uint32_t>(info != nullptr ? info->si_code : 0);
  // Only the fault signals carry an address; for the others the place of the crash is the
  // instruction that raised it.
  exception.exceptionAddress = info != nullptr && IsFaultSignal(signo)
                                   ? reinterpret_cast<uint64_t>(info->si_addr)
                                   : context.rip;
  exception.threadContext = contextAt;
  directory[kException] = {kExceptionStream,
                           {sizeof exception, out.Append(&exception, sizeof exception)}};

  // Modules: every ELF file mapped from its start, spanning all its consecutive mappings. The same
  // pass finds the readable mapping that holds (or, after a stack overflow, lies just above) the
  // stack pointer.
  const uint64_t sp = context.rsp;
  uint64_t stackStart = 0;
  uint64_t stackEnd = 0;
  int moduleCount = 0;
  uint64_t currentInode = 0;
  size_t currentPathLength = 0;
  {
    MapsReader maps;
    Mapping m;
    while (maps.Next(m)) {
      if (m.readable && stackEnd == 0 && m.end > sp && m.start <= sp + kPageSize) {
        stackStart = m.start > sp - kRedZone ? m.start : sp - kRedZone;
        stackEnd = m.end - stackStart > kMaxStackBytes ? stackStart + kMaxStackBytes : m.end;
      }
      bool named = m.pathLength > 0 && m.path[0] == '/' && m.pathLength <= PATH_MAX;
      if (!named) continue;
      if (moduleCount > 0 && m.inode == currentInode && m.pathLength == currentPathLength &&
          memcmp(m.path, g_storage.currentPath, m.pathLength) == 0) {
        Module& module = g_storage.modules[moduleCount - 1];
        module.sizeOfImage = static_cast<uint32_t>(m.end - module.baseOfImage);
        continue;
      }
      currentInode = 0;
      currentPathLength = 0;
      if (m.offset != 0 || !m.readable || moduleCount == kMaxModules || !IsElf(m.start)) continue;
      Module& module = g_storage.modules[moduleCount++];
      memset(&module, 0, sizeof module);
      module.baseOfImage = m.start;
      module.sizeOfImage = static_cast<uint32_t>(m.end - m.start);
      memcpy(g_storage.currentPath, m.path, m.pathLength);
      currentInode = m.inode;
      currentPathLength = m.pathLength;
      module.moduleNameRva = out.AppendString(m.path, m.pathLength);
      uint8_t record[sizeof(uint32_t) + kMaxBuildId];
      size_t idLength = ReadBuildId(m.start, record + sizeof(uint32_t));
      if (idLength > 0) {
        memcpy(record, &kElfBuildIdSignature, sizeof(uint32_t));
        uint32_t size = static_cast<uint32_t>(sizeof(uint32_t) + idLength);
        module.cvRecord = {size, out.Append(record, size)};
      }
    }
  }
  out.AlignTo(8);
  uint32_t count = static_cast<uint32_t>(moduleCount);
  uint32_t modulesAt = out.Append(&count, sizeof count);
  out.Append(g_storage.modules, sizeof(Module) * count);
  directory[kModuleList] = {kModuleListStream, {out.position() - modulesAt, modulesAt}};

  // The crashing thread: its stack memory, then the thread list and the memory list naming it.
  out.AlignTo(16);
  MemoryDescriptor stack{stackStart, {static_cast<uint32_t>(stackEnd - stackStart), 0}};
  stack.memory.rva = out.AppendMemory(stackStart, stackEnd - stackStart);
  struct {
    uint32_t count = 1;
    Thread thread{};
  } threads;
  threads.thread.threadId = tid;
  threads.thread.stack = stack;
  threads.thread.threadContext = contextAt;
  directory[kThreadList] = {kThreadListStream,
                            {sizeof threads, out.Append(&threads, sizeof threads)}};
  struct {
    uint32_t count = 1;
    MemoryDescriptor range{};
  } memory;
  memory.range = stack;
  directory[kMemoryList] = {kMemoryListStream, {sizeof memory, out.Append(&memory, sizeof memory)}};

  directory[kLinuxMaps] = {kLinuxMapsStream, out.AppendFile("/proc/self/maps")};
  directory[kLinuxProcStatus] = {kLinuxProcStatusStream, out.AppendFile("/proc/self/status")};

  Header header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.numberOfStreams = kStreamCount;
  header.streamDirectoryRva = sizeof header;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
  out.WriteAt(0, &header, sizeof header);
  out.WriteAt(sizeof header, directory, sizeof directory);

  close(g_memoryPipe[0]);
  close(g_memoryPipe[1]);
  g_memoryPipe[0] = g_memoryPipe[1] = -1;
  return out.ok();
}

}  // namespace crashdump
