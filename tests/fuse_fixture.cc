/*
 * Builds a tree of directories, files and links in memory and serves it through libfuse as a
 * mounted file system whose files can misreport their size, fail part way or turn into links. The
 * tree is filled first; mount() then starts a session on a new temporary directory and a thread
 * that answers the kernel's requests. Each handler gets the same Server back from its request and
 * finds nodes there by inode number. The destructor unmounts, joins that thread and removes the
 * directory. Built without libfuse3, mount() only returns the reason it cannot work.
 */
#include "fuse_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(DISTILL_HAVE_FUSE3)
// libfuse picks the API it declares from this value, so it has to be defined before the header is
// included.
#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>
#endif

namespace testutil {

// Only the server's thread touches the nodes once the tree is mounted.
struct FuseTree::Server {
  // A kDeleted node is still listed by readdir, with inode number 0, but lookup answers ENOENT for
  // its name.
  enum class Type { kDirectory, kFile, kLink, kDeleted };
  struct Node {
    Type type;
    FuseFile file;
    std::string target;                        // of a link
    std::map<std::string, uint64_t> children;  // of a directory: inode numbers by name
    // Inode number of the directory holding this node, which readdir reports as ".."; the root is
    // its own parent.
    uint64_t parent = 1;
  };
  std::vector<Node> nodes{Node{Type::kDirectory, {}, {}, {}, 1}};  // inode i + 1; the root is 1
#if defined(DISTILL_HAVE_FUSE3)
  // Null until mount() has succeeded, which is how the destructor knows whether there is anything
  // to unmount.
  fuse_session* session = nullptr;
#endif
  std::thread loop;

  // Null for 0 and for numbers past the end. The pointer is good only until nodes next grows,
  // since a push_back may move the whole vector.
  Node* node(uint64_t ino) {
    return ino >= 1 && ino <= nodes.size() ? &nodes[ino - 1] : nullptr;
  }

  // The directory at path, made with its parents where missing.
  uint64_t directory(const std::string& path) {
    // Walks the path one component at a time from the root, skipping empty ones: "a//b" gives "a",
    // then "", then "b". An empty path gives the root itself. The min turns a missing slash into
    // the end of the path, so the last component ends the loop.
    uint64_t dir = 1;
    size_t at = 0;
    while (at < path.size()) {
      const size_t slash = std::min(path.find('/', at), path.size());
      const std::string name = path.substr(at, slash - at);
      at = slash + 1;
      if (name.empty()) continue;
      const auto it = nodes[dir - 1].children.find(name);
      if (it != nodes[dir - 1].children.end()) {
        dir = it->second;
        continue;
      }
      // The new node goes in first, so that nodes.size() is then its inode number. The parent is
      // indexed afresh afterwards because the push_back may have moved it.
      nodes.push_back(Node{Type::kDirectory, {}, {}, {}, dir});
      nodes[dir - 1].children[name] = nodes.size();
      dir = nodes.size();
    }
    return dir;
  }

  // Puts n under the last component of path, making the directories before it. In a fresh tree
  // "logs/a.log" makes "logs" inode 2 and the file inode 3; a path without a slash lands in the
  // root. Adding a name again points it at the new node, while the old one keeps its number in
  // nodes.
  void add(const std::string& path, Node n) {
    const size_t slash = path.rfind('/');
    const uint64_t dir = directory(slash == std::string::npos ? "" : path.substr(0, slash));
    n.parent = dir;
    nodes.push_back(std::move(n));
    nodes[dir - 1].children[slash == std::string::npos ? path : path.substr(slash + 1)] =
        nodes.size();
  }
};

FuseTree::FuseTree() : server_(std::make_unique<Server>()) {}

void FuseTree::addDirectory(const std::string& path) {
  server_->directory(path);
}

// Call this and the other add methods before mount(): nothing locks the nodes, and afterwards the
// server's thread reads and changes them.
void FuseTree::addFile(const std::string& path, FuseFile file) {
  server_->add(path, {Server::Type::kFile, std::move(file), {}, {}});
}

void FuseTree::addDeletedEntry(const std::string& path) {
  server_->add(path, {Server::Type::kDeleted, {}, {}, {}});
}

#if defined(DISTILL_HAVE_FUSE3)

namespace {

using Server = FuseTree::Server;
using Type = Server::Type;

Server& serverOf(fuse_req_t req) {
  return *static_cast<Server*>(fuse_req_userdata(req));
}

// The size comes from reportedSize when that is set, so it may disagree with the bytes that read()
// hands out.
struct stat attributes(uint64_t ino, const Server::Node& n) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  switch (n.type) {
    case Type::kDirectory:
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
      break;
    case Type::kFile:
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_size = n.file.reportedSize.value_or(static_cast<off_t>(n.file.content.size()));
      break;
    case Type::kLink:
    case Type::kDeleted:
      st.st_mode = S_IFLNK | 0777;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(n.target.size());
      break;
  }
  return st;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server& s = serverOf(req);
  Server::Node* dir = s.node(parent);
  if (dir == nullptr || dir->type != Type::kDirectory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const auto it = dir->children.find(name);
  // A deleted entry fails here although readdir has just listed it, as when a file vanishes
  // between listing and opening.
  if (it == dir->children.end() || s.node(it->second)->type == Type::kDeleted) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const uint64_t ino = it->second;
  fuse_entry_param entry{};
  entry.ino = ino;
  entry.attr = attributes(ino, *s.node(ino));
  fuse_reply_entry(req, &entry);  // no timeouts: nothing is cached

  // Swapped once answered: a new inode, so that what the kernel already
  // holds of the file stays a regular file's.
  if (std::optional<std::string> target = std::move(s.node(ino)->file.becomesLinkTo)) {
    // Moving from an optional leaves it engaged, so without the reset the next lookup of this
    // inode would swap again.
    s.node(ino)->file.becomesLinkTo.reset();
    s.nodes.push_back(Server::Node{Type::kLink, {}, *target, {}, parent});
    // The parent is looked up again since dir may dangle after the push_back. The old node stays
    // in nodes, so requests for its inode number still find the file.
    s.node(parent)->children[name] = s.nodes.size();
  }
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Server& s = serverOf(req);
  const Server::Node* n = s.node(ino);
  if (n == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = attributes(ino, *n);
  fuse_reply_attr(req, &st, 0);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
  const Server::Node* n = serverOf(req).node(ino);
  if (n == nullptr || n->type != Type::kLink) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_readlink(req, n->target.c_str());
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Server::Node* n = serverOf(req).node(ino);
  if (n == nullptr || n->type != Type::kFile) {
    fuse_reply_err(req, n != nullptr && n->type == Type::kDirectory ? EISDIR : ENOENT);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  fi->direct_io = 1;  // reads reach the server whatever the size says
  fuse_reply_open(req, fi);
}

// Serves content from off, at most readPiece bytes a call when that is set. With 10 bytes of
// content and a readPiece of 4, reads at 0, 4 and 8 return 4, 4 and 2 bytes. The read at 10 then
// gets errorAfterData, or an empty reply, meaning end of file, when that is 0.
void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const Server::Node* n = serverOf(req).node(ino);
  if (n == nullptr || n->type != Type::kFile) {
    fuse_reply_err(req, EBADF);
    return;
  }
  const FuseFile& f = n->file;
  const auto at = static_cast<size_t>(off);
  if (at >= f.content.size()) {
    if (f.errorAfterData != 0) {
      fuse_reply_err(req, f.errorAfterData);
    } else {
      fuse_reply_buf(req, nullptr, 0);
    }
    return;
  }
  size_t length = std::min(size, f.content.size() - at);
  if (f.readPiece != 0) length = std::min(length, f.readPiece);
  fuse_reply_buf(req, f.content.data() + at, length);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Server::Node* n = serverOf(req).node(ino);
  if (n == nullptr || n->type != Type::kDirectory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_reply_open(req, fi);
}

// File type bits for a directory listing. A deleted entry passes for a regular file here.
mode_t typeBits(const Server::Node& n) {
  switch (n.type) {
    case Type::kDirectory:
      return S_IFDIR;
    case Type::kFile:
    case Type::kDeleted:
      return S_IFREG;
    case Type::kLink:
      return S_IFLNK;
  }
  return 0;
}

// Rebuilds the whole listing on each call and resumes at index off. Positions hold between calls
// because children is ordered by name, and a swap to a link in lookup keeps the name.
void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  Server& s = serverOf(req);
  const Server::Node* dir = s.node(ino);
  if (dir == nullptr || dir->type != Type::kDirectory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  struct Listed {
    std::string name;
    uint64_t ino;
    mode_t type;
  };
  std::vector<Listed> listed = {{".", ino, S_IFDIR}, {"..", dir->parent, S_IFDIR}};
  for (const auto& [name, child] : dir->children) {
    const Server::Node& c = *s.node(child);
    // A deleted entry: inode number 0.
    listed.push_back({name, c.type == Type::kDeleted ? 0 : child, typeBits(c)});
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  for (auto i = static_cast<size_t>(off); i < listed.size(); ++i) {
    struct stat st {};
    st.st_ino = listed[i].ino;
    st.st_mode = listed[i].type;
    // The offset stored with an entry is the index of the one after it: "." carries 1, ".."
    // carries 2. If the first child does not fit, the kernel asks again with 2 and gets that child
    // first.
    const size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            listed[i].name.c_str(), &st, static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the size it needs even when it wrote nothing for lack of room, so
    // such an entry must not be counted. A reply with no entries ends the listing.
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

}  // namespace

// An empty string means that mounting can be tried; otherwise the text is the reason it cannot.
std::string FuseTree::unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("no usable /dev/fuse: ") + std::strerror(errno);
  }
  if (::geteuid() != 0) return "mounting a FUSE file system here needs root";
  return {};
}

// Returns an empty string once the tree is mounted, or else the reason, having removed the
// directory and session made so far.
std::string FuseTree::mount() {
  if (std::string why = unavailable(); !why.empty()) return why;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuse-tree-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "mkdtemp " + dir + ": " + std::strerror(errno);

  fuse_lowlevel_ops ops{};
  ops.lookup = lookup;
  ops.getattr = getattr;
  ops.readlink = readlink;
  ops.open = open;
  ops.read = read;
  ops.opendir = opendir;
  ops.readdir = readdir;
  char program[] = "fuse-fixture";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  // The last argument is what fuse_req_userdata gives back in serverOf.
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, server_.get());
  fuse_opt_free_args(&args);  // what the session added to them
  if (session == nullptr) {
    ::rmdir(dir.c_str());
    return "fuse_session_new failed";
  }
  if (fuse_session_mount(session, dir.c_str()) != 0) {
    fuse_session_destroy(session);
    ::rmdir(dir.c_str());
    return "cannot mount a FUSE file system on " + dir;
  }
  // Set only after the mount succeeded; the error returns above leave it null, so the destructor
  // does not undo their work a second time.
  server_->session = session;
  // fuse_session_loop handles one request at a time, so the handlers need no lock among
  // themselves.
  server_->loop = std::thread([session] { fuse_session_loop(session); });
  root_ = dir;
  return {};
}

FuseTree::~FuseTree() {
  if (server_->session != nullptr) {
    // The unmount ends the loop, which then finds the connection gone;
    // only then is the session's descriptor closed.
    ::umount2(root_.c_str(), MNT_DETACH);
    server_->loop.join();
    fuse_session_unmount(server_->session);
    fuse_session_destroy(server_->session);
    ::rmdir(root_.c_str());
  }
}

#else

std::string FuseTree::unavailable() {
  return "libfuse3 was not found when the tests were built (install libfuse3-dev)";
}

std::string FuseTree::mount() {
  return unavailable();
}

FuseTree::~FuseTree() = default;

#endif

}  // namespace testutil
