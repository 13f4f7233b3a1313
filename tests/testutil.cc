/*
 * Prepares what the tests need, starts programs and checks what they leave behind. The scope
 * classes change something in their constructor, such as the descriptor limit, a variable or the
 * umask, and put it back in their destructor, so they nest like scopes. runTool and the setpriv
 * helpers only put arguments together for runCommand, which spawns the child and collects both its
 * outputs. Log lines and expected JSON are both built from linkOf, so input and expectation agree
 * on one record per package name. Trouble is reported as gtest failures, mostly without stopping,
 * so a caller may go on with an empty result.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sys/thread.h"

extern char** environ;

namespace piuparts {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of link.
// PrintToString quotes and escapes each field, which keeps odd bytes readable.
void PrintTo(const link& l, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(l.Pkg) << ", " << ::testing::PrintToString(l.From) << ", "
      << ::testing::PrintToString(l.To) << "}";
}

}  // namespace piuparts

namespace testutil {

namespace {

std::string tmpRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

// Makes each directory above the last component: "/a/b/c" makes "/a" and "/a/b". The search starts
// at 1 to skip the root's slash. Errors are ignored, as most often the directory exists already; a
// real one shows when the caller opens the file.
void makeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = tmpRoot() + "/distill-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // There is no current test outside a running one; the directory is then removed. Only failures
  // recorded before this destructor runs keep it.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "note: test data left in %s\n", path_.c_str());
    return;
  }
  removeTree(path_);
}

std::string TempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno);
  struct rlimit low = saved_;
  // setrlimit refuses a soft limit above the hard one. The hard limit stays as it was, since an
  // unprivileged process could not raise it again.
  low.rlim_cur = std::min(soft, saved_.rlim_max);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
}

DescriptorLimit::~DescriptorLimit() {
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

DescriptorHog::DescriptorHog(size_t giveBack, std::chrono::milliseconds after) {
  thread_ = std::thread([this, giveBack, after] {
    std::unique_lock lock(mutex_);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
      held_.push_back(fd);
    // errno is copied before any other call can change it. taken_ is set once and does not shrink
    // when descriptors are given back.
    errnum_ = errno;
    taken_ = held_.size();
    full_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, which lets the constructor return. The result is false only when
    // the time ran out before the destructor set ending_, and only then is anything given back.
    if (giveBack > 0 && !changed_.wait_for(lock, after, [this] { return ending_; })) {
      // The smaller of the two lets kAll stand for whatever is held: with 300 held, 300 are
      // closed.
      for (size_t n = std::min(giveBack, held_.size()); n > 0; --n) {
        ::close(held_.back());
        held_.pop_back();
      }
    }
    // The thread stays here until the destructor has closed the rest, so that it ends while
    // descriptors are free.
    changed_.wait(lock, [this] { return ending_; });
  });
  // taken_ and errnum_ are written under this mutex before full_ and not changed later, so their
  // getters need no lock once the constructor has returned.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return full_; });
}

DescriptorHog::~DescriptorHog() {
  {
    // Descriptors are closed before ending_ is set, and the lock is dropped before the join: the
    // thread needs the mutex to leave its wait, so joining with it held would hang.
    std::lock_guard lock(mutex_);
    for (const int fd : held_)
      ::close(fd);
    held_.clear();
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// A failed ASSERT returns from this function only; the test itself goes on. The final fchmod gives
// the exact mode, because open applies the umask and ignores mode for an existing file: under
// umask 077, 0644 would start as 0600.
void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  makeParents(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  size_t done = 0;
  // write may take only part of the content, so the loop goes on from where it stopped. Empty
  // content skips it and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(n, 0) << "write " << path << ": " << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return content;
  }
  content = readAll(fd);
  ::close(fd);
  return content;
}

// On a pipe the end comes only when every copy of the write end is closed, so a caller has to
// close its own first.
std::string readAll(int fd) {
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    content.append(buffer, static_cast<size_t>(n));
  return content;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  // A directory that cannot be opened looks like an empty one.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

size_t threadCount() {
  return listDir("/proc/self/task").size();
}

void startRuntimeThreads() {
  sys::Thread first;
  static_cast<void>(first.start([] {}, "a first thread"));
}

void removeTree(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    ::chmod(path.c_str(), 0700);  // tests take permissions away
    // listDir has closed the directory before the recursion starts, so a deep tree does not hold
    // one descriptor per level. The children go first because rmdir takes only an empty directory.
    for (const std::string& name : listDir(path))
      removeTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

bool makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) == 0) return true;
  ADD_FAILURE() << "symlink " << target << " " << path << ": " << std::strerror(errno);
  return false;
}

const char* describe(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::kFifo:
      return "a FIFO";
    case SpecialFile::kSocket:
      return "a socket";
    case SpecialFile::kCharacterDevice:
      return "a character device";
  }
  return "?";
}

std::string makeSpecialFile(SpecialFile kind, const std::string& path) {
  switch (kind) {
    case SpecialFile::kFifo:
      if (::mkfifo(path.c_str(), 0644) == 0) return "";
      return "mkfifo " + path + ": " + std::strerror(errno);
    case SpecialFile::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // sun_path must also hold the terminating NUL: with its 108 bytes on Linux, a path of 107
      // still fits.
      if (path.size() >= sizeof address.sun_path) return "too long for a socket: " + path;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::string("socket: ") + std::strerror(errno);
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      // Saved because close may change errno. The socket's file stays at path after the descriptor
      // is closed.
      const int errnum = errno;
      ::close(fd);
      if (bound == 0) return "";
      return "bind " + path + ": " + std::strerror(errnum);
    }
    case SpecialFile::kCharacterDevice:
      if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) return "";
      return "mknod " + path + ": " + std::strerror(errno);
  }
  return "no such kind";
}

bool isSpecialFile(SpecialFile kind, const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return false;
  switch (kind) {
    case SpecialFile::kFifo:
      return S_ISFIFO(info.st_mode);
    case SpecialFile::kSocket:
      return S_ISSOCK(info.st_mode);
    case SpecialFile::kCharacterDevice:
      // The device number counts too: /dev/zero, 1:5 on Linux, is not a match.
      return S_ISCHR(info.st_mode) && info.st_rdev == ::makedev(1, 3);
  }
  return false;
}

OtherFileSystemDir::OtherFileSystemDir(const std::string& than) {
  struct stat reference;
  // When the reference cannot be examined, path_ stays empty, just as when no other file system is
  // found.
  if (::stat(than.c_str(), &reference) != 0) return;
  // Tried in order; a root that is missing, on the same device or not writable passes the turn to
  // the next.
  for (const char* root : {"/dev/shm", "/run", "/var/tmp", "/tmp"}) {
    struct stat info;
    if (::stat(root, &info) != 0 || info.st_dev == reference.st_dev) continue;
    std::string pattern = std::string(root) + "/distill-xdev-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      return;
    }
  }
}

OtherFileSystemDir::~OtherFileSystemDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a negative char, 0xc2 would give a negative index. Here it
  // gives 12 and 2, hence "\xc2".
  for (const unsigned char b : s) {
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string gunzip(std::string_view compressed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format only.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int code;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    // Z_OK means there may be more, so the emptied buffer is offered again. Truncated input ends
    // the loop with another code than Z_STREAM_END and fails the check below.
    code = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (code == Z_OK);
  EXPECT_EQ(code, Z_STREAM_END) << "malformed gzip member";
  // inflate stops at the end of the first member, so a second one would be left over here.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

RunResult runCommand(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  RunResult result;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    environment.emplace_back(*e);
  for (const std::string& entry : env) {
    // "-TMPDIR" drops "TMPDIR=/x" and adds nothing; "TMPDIR=/y" replaces it. Comparing with the
    // "=" included keeps PATH from matching PATHEXT. A later entry for a name wins over an earlier
    // one.
    const bool unset = entry.starts_with("-");
    const std::string name = unset ? entry.substr(1) : entry.substr(0, entry.find('='));
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (!unset) environment.push_back(entry);
  }
  // These point into args and environment, neither of which may change until the spawn.
  std::vector<char*> argv, envp;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes as 1 and 2
  // stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends have to be closed next: while one is open, the reads below never see
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    // posix_spawn returns its error number instead of setting errno.
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(spawned);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }

  // Both pipes are watched together, since a child blocked on a full one would never finish the
  // other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor, which marks a finished pipe. A hang-up sets revents
      // without being asked for, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL, signal 9, gives 137, the same as one that exits with 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult runTool(const std::vector<std::string>& options, const std::vector<std::string>& env,
                  const std::string& argv0) {
  std::vector<std::string> args{argv0};
  args.insert(args.end(), options.begin(), options.end());
  return runCommand(kBinary, args, env);
}

std::vector<std::string> setprivAs(uid_t id) {
  const std::string n = std::to_string(id);
  return {"setpriv", "--reuid=" + n, "--regid=" + n, "--clear-groups"};
}

RunResult runCommandAsNobody(std::vector<std::string> command,
                             const std::vector<std::string>& env) {
  const std::vector<std::string> setpriv = setprivAs(65534);
  command.insert(command.begin(), setpriv.begin(), setpriv.end());
  return runCommand("/usr/bin/setpriv", command, env);
}

RunResult runCommandUnprivileged(const std::vector<std::string>& command,
                                 const std::vector<std::string>& env) {
  // command must not be empty, as its first element is also the program to run.
  if (::geteuid() == 0) return runCommandAsNobody(command, env);
  return runCommand(command[0], command, env);
}

ToolExec::ToolExec(const std::vector<std::string>& options) : args_{"distill-alternatives"} {
  args_.insert(args_.end(), options.begin(), options.end());
  // Pointers are taken only once args_ is complete, because growing it could move the strings.
  for (const std::string& a : args_)
    argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
  for (char** e = environ; *e; ++e) {
    // These are pointers to the process's own environment strings, not copies, so the environment
    // should stay unchanged while this object is in use.
    if (!std::string_view(*e).starts_with("TMPDIR=")) envp_.push_back(*e);
  }
  envp_.push_back(nullptr);
}

piuparts::LinkSet merged(const piuparts::LinkSets& sets) {
  piuparts::LinkSet all;
  for (const piuparts::LinkSet& set : sets) {
    for (const piuparts::link& record : set) {
      // insert reports false for a record already there; the test then fails, but the record stays
      // in the result once.
      EXPECT_TRUE(all.insert(record).second)
          << record.Pkg << " " << record.From << " " << record.To << " is in two sets";
    }
  }
  return all;
}

piuparts::link linkOf(const std::string& pkg) {
  return {pkg, "/usr/bin/" + pkg, "/usr/lib/" + pkg + "/bin"};
}

std::string alternativesLine(const std::string& pkg, const std::string& from,
                             const std::string& to) {
  // After --install come link, name, path and priority; only link and path vary here.
  return "  LOG-ALTERNATIVES: dpkg=" + pkg + ": piuparts=" + pkg +
         "=1.0-1: /usr/bin/update-alternatives --install " + from + " name " + to + " 50\n";
}

std::string alternativesLine(const piuparts::link& l) {
  return alternativesLine(l.Pkg, l.From, l.To);
}

std::string alternativesLine(const std::string& pkg) {
  return alternativesLine(linkOf(pkg));
}

// Nothing is escaped, so the values must not contain quotes, backslashes or control characters.
std::string linkJson(const std::string& pkg, const std::string& from, const std::string& to) {
  return "{\"binpackage\":\"" + pkg + "\",\"from\":\"" + from + "\",\"to\":\"" + to + "\"}";
}

std::string linksText(std::vector<std::string> pkgs) {
  std::sort(pkgs.begin(), pkgs.end());
  std::string text = "[";
  for (const std::string& pkg : pkgs) {
    // A size of 1 is the bare "[", before the first record. No packages at all give "[]\n".
    if (text.size() > 1) text += ",";
    const piuparts::link l = linkOf(pkg);
    text += linkJson(l.Pkg, l.From, l.To);
  }
  return text + "]\n";
}

std::vector<piuparts::link> parseLinks(const std::string& text) {
  std::vector<piuparts::link> links;
  EXPECT_TRUE(text.ends_with("]\n")) << text.substr(0, 200);
  // ordered_json keeps the keys as written, so their order can be checked. The last argument turns
  // exceptions off: bad text gives a discarded value.
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) {
    ADD_FAILURE() << "not a JSON array: " << text.substr(0, 200);
    return links;
  }
  const char* const names[] = {"binpackage", "from", "to"};
  for (const auto& object : json) {
    std::vector<std::string> values;
    int at = 0;
    for (const auto& [key, value] : object.items()) {
      // at counts every key, values only those in their right place. With "from" before
      // "binpackage", only "to" matches, leaving one value, and the record is refused.
      if (at < 3 && key == names[at] && value.is_string())
        values.push_back(value.get<std::string>());
      ++at;
    }
    if (values.size() != 3 || at != 3) {
      ADD_FAILURE() << "not a link record: " << object.dump();
      continue;
    }
    links.push_back({values[0], values[1], values[2]});
  }
  // Equal neighbours pass, as one package may have several links.
  for (size_t i = 1; i < links.size(); ++i)
    EXPECT_LE(links[i - 1].Pkg, links[i].Pkg) << "records out of package order";
  return links;
}

std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(dir)) {
    if (name.starts_with("quelvar-")) found.push_back(name);
  }
  return found;
}

std::vector<std::string> tempFilePaths(const std::string& dir) {
  std::vector<std::string> found = tempFilesIn(dir);
  for (std::string& name : found)
    name = dir + "/" + name;
  return found;
}

bool namesTempFile(std::string_view text, std::string_view before, std::string_view after) {
  constexpr std::string_view kPrefix = "quelvar-";
  if (!text.starts_with(before) || !text.ends_with(after)) return false;
  const size_t start = before.size() + kPrefix.size();
  // The length check comes first so that the subtraction below cannot wrap. For "/t/quelvar-42"
  // after "/t/", start is 3 + 8 = 11 and the digits are "42".
  if (text.size() < start + after.size() || text.substr(before.size(), kPrefix.size()) != kPrefix)
    return false;
  const std::string digits(text.substr(start, text.size() - start - after.size()));
  // Ten digits at most keep stoull within range. "0" passes, "007" does not.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Ten digits can still be too many: 4294967295 passes, 4294967296 does not.
  return std::stoull(digits) <= 0xFFFFFFFFull;
}

mode_t modeOf(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return 0;
  }
  return info.st_mode & 07777;
}

std::string randomBytes(size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

// Only the pointer to the name is kept, so the name must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, as setenv may invalidate what getenv returned. An
  // unset variable leaves old_ empty, so it is told apart from one set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

// The umask belongs to the whole process, so files made by other threads meanwhile are affected
// too.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
  ::umask(old_);
}

std::string parserFailure(std::string_view message) {
  return std::string(message) + "\n" + std::string(kUsageOfXDa);
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  while (!s.empty()) {
    const size_t newline = s.find('\n');
    // Without a newline, substr takes the rest. "a\n\nb" gives "a", "" and "b", while "a\n" gives
    // just "a".
    lines.emplace_back(s.substr(0, newline));
    if (newline == std::string_view::npos) break;
    s.remove_prefix(newline + 1);
  }
  return lines;
}

bool hasTimestamp(std::string_view line) {
  // YYYY/MM/DD HH:MM:SS and a blank: 20 bytes.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    // Only the shape is checked: "9999/99/99 99:99:99 " passes.
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

std::string fatalMessage(const RunResult& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(splitLines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(hasTimestamp(r.err)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // Drops the 20 bytes of stamp and the newline: 23 bytes leave 2. The checks above do not stop
  // the function, so text too short to cut is returned whole.
  return r.err.size() > 20 ? r.err.substr(20, r.err.size() - 21) : r.err;
}

}  // namespace testutil
