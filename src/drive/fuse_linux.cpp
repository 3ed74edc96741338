#define FUSE_USE_VERSION 314
#include "drive/fuse_linux.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "drive/guarded_backend.h"
#include "util/strings.h"

namespace drive::fuse_linux {

using core::Attr;
using core::DriveCore;
using core::Fault;
using core::errno_of;

namespace {

constexpr double kValidity = 1.0;
constexpr std::uint64_t kBlock = 4096;
constexpr unsigned kMaxRequest = 1u << 20;
constexpr unsigned kReadAheadKiB = 4096;

DriveFs& fs_of(fuse_req_t req) { return *static_cast<DriveFs*>(fuse_req_userdata(req)); }

struct stat to_stat(const DriveFs& fs, fuse_ino_t ino, const Attr& a) {
  struct stat st {};
  st.st_ino = ino;
  st.st_size = off_t(a.size);
  st.st_blocks = blkcnt_t((a.size + 511) / 512);
  auto since = a.mtime.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = secs.count();
  ts.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  st.st_atim = st.st_mtim = st.st_ctim = ts;
  st.st_mode = mode_t((a.is_file ? S_IFREG : S_IFDIR) | a.perm);
  st.st_nlink = a.is_file ? 1 : 2;
  st.st_uid = fs.uid;
  st.st_gid = fs.gid;
  st.st_rdev = 0;
  st.st_blksize = blksize_t(kBlock);
  return st;
}

fuse_entry_param entry_of(const DriveFs& fs, fuse_ino_t ino, const Attr& a) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 0;
  e.attr = to_stat(fs, ino, a);
  e.attr_timeout = kValidity;
  e.entry_timeout = kValidity;
  return e;
}

void reply_fault(fuse_req_t req, Fault f) { fuse_reply_err(req, errno_of(f)); }

// Every request runs inside this: a throw from the model (or anything below it) is logged
// with its chain and answered EIO, so the request is always answered and the session
// thread never unwinds. Bodies answer last, so nothing can throw after their answer.
template <typename Fn>
void guard(fuse_req_t req, const char* what, Fn&& body) {
  try {
    body();
  } catch (...) {
    core::note_current_exception(what);
    fuse_reply_err(req, EIO);
  }
}

// Undoes an open whose answer the kernel refused (the request was interrupted); the
// request is answered already, so a throw is only logged.
void release_unanswered(DriveFs& fs, core::Fh fh) {
  try {
    fs.core->release(fh);
  } catch (...) {
    core::note_current_exception("FUSE release after an interrupted open");
  }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!valid_utf8(name)) return (void)fuse_reply_err(req, EINVAL);
  auto& fs = fs_of(req);
  auto r = fs.core->lookup(parent, name);
  if (!r) return reply_fault(req, r.error());
  auto e = entry_of(fs, r->first, r->second);
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto& fs = fs_of(req);
  if (!fs.core->alive()) return (void)fuse_reply_err(req, EACCES);
  auto a = fs.core->attr(ino);
  if (!a) return (void)fuse_reply_err(req, ENOENT);
  auto st = to_stat(fs, ino, *a);
  fuse_reply_attr(req, &st, kValidity);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  auto& fs = fs_of(req);
  std::optional<Attr> a;
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (attr->st_size < 0) return (void)fuse_reply_err(req, EINVAL);
    auto r = fs.core->set_size(ino, std::uint64_t(attr->st_size));
    if (!r) return reply_fault(req, r.error());
    a = *r;
  } else {
    a = fs.core->attr(ino);
    if (!a) return (void)fuse_reply_err(req, ENOENT);
  }
  auto st = to_stat(fs, ino, *a);
  fuse_reply_attr(req, &st, kValidity);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  auto& fs = fs_of(req);
  auto r = fs.core->readdir(ino);
  if (!r) return reply_fault(req, r.error());
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = off < 0 ? 0 : std::size_t(off); i < r->size(); ++i) {
    const auto& e = (*r)[i];
    struct stat st {};
    st.st_ino = e.ino;
    st.st_mode = e.is_dir ? S_IFDIR : S_IFREG;
    std::size_t need = fuse_add_direntry(req, nullptr, 0, e.name.c_str(), nullptr, 0);
    if (used + need > size) break;
    fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, off_t(i + 1));
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& fs = fs_of(req);
  int acc = fi->flags & O_ACCMODE;
  bool write = acc == O_WRONLY || acc == O_RDWR;
  bool truncate = write && (fi->flags & O_TRUNC);
  const auto before = fs.core->attr(ino);
  auto r = fs.core->open(ino, write, truncate);
  if (!r) return reply_fault(req, r.error());
  // A stored file listed with another size than the bytes it holds (the size is its
  // sender's word): the kernel would cut reads at the listed size until its copy of the
  // attributes expires. Only the attributes are dropped, no cached pages, so nothing here
  // waits on the kernel.
  if (const auto now = fs.core->attr(ino); fs.se && before && now && !truncate && now->size != before->size)
    (void)fuse_lowlevel_notify_inval_inode(fs.se, ino, -1, 0);
  fs.core->note_owner(*r, program(fuse_req_ctx(req)->pid));
  fi->fh = *r;
  fi->direct_io = 0;
  // The kernel keeps the pages it cached at the last open only when the bytes are the same.
  fi->keep_cache = fs.core->unchanged_since_last_open(ino) ? 1 : 0;
  if (fuse_reply_open(req, fi) != 0) release_unanswered(fs, *r);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto& fs = fs_of(req);
  auto r = fs.core->read(fi->fh, off < 0 ? 0 : std::uint64_t(off), std::uint32_t(size));
  if (!r) return reply_fault(req, r.error());
  fuse_reply_buf(req, reinterpret_cast<const char*>(r->data()), r->size());
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto& fs = fs_of(req);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  auto r = fs.core->write(fi->fh, std::uint64_t(off), core::Bytes(reinterpret_cast<const std::uint8_t*>(buf), size));
  if (!r) return reply_fault(req, r.error());
  fuse_reply_write(req, *r);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fs_of(req).core->release(fi->fh);
  fuse_reply_err(req, 0);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  if (!valid_utf8(name)) return (void)fuse_reply_err(req, EINVAL);
  auto& fs = fs_of(req);
  auto r = fs.core->create(parent, name);
  if (!r) return reply_fault(req, r.error());
  auto [ino, fh, a] = *r;
  fs.core->note_owner(fh, program(fuse_req_ctx(req)->pid));
  auto e = entry_of(fs, ino, a);
  fi->fh = fh;
  fi->direct_io = 0;
  fi->keep_cache = 0;
  (void)fs.core->unchanged_since_last_open(ino);  // records the new file's first bytes
  if (fuse_reply_create(req, &e, fi) != 0) release_unanswered(fs, fh);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  if (!valid_utf8(name)) return (void)fuse_reply_err(req, EINVAL);
  auto& fs = fs_of(req);
  auto r = fs.core->mkdir(parent, name);
  if (!r) return reply_fault(req, r.error());
  auto e = entry_of(fs, r->first, r->second);
  fuse_reply_entry(req, &e);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!valid_utf8(name)) return (void)fuse_reply_err(req, EINVAL);
  auto f = fs_of(req).core->rmdir(parent, name);
  fuse_reply_err(req, f ? errno_of(*f) : 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!valid_utf8(name)) return (void)fuse_reply_err(req, EINVAL);
  auto f = fs_of(req).core->unlink(parent, name);
  fuse_reply_err(req, f ? errno_of(*f) : 0);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  if (!valid_utf8(name) || !valid_utf8(newname)) return (void)fuse_reply_err(req, EINVAL);
  if (flags & 2u /* RENAME_EXCHANGE */) return (void)fuse_reply_err(req, EINVAL);
  auto f = fs_of(req).core->rename(parent, name, newparent, newname, (flags & 1u /* RENAME_NOREPLACE */) != 0);
  fuse_reply_err(req, f ? errno_of(*f) : 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto& fs = fs_of(req);
  auto [bytes, nodes] = fs.core->usage();
  FsStats s = stats_for(bytes, nodes, fs.core->space());
  struct statvfs v {};
  v.f_bsize = kBlock;
  v.f_frsize = kBlock;
  v.f_blocks = s.blocks;
  v.f_bfree = s.bfree;
  v.f_bavail = s.bavail;
  v.f_files = s.files;
  v.f_ffree = s.ffree;
  v.f_favail = s.ffree;
  v.f_namemax = 255;
  fuse_reply_statfs(req, &v);
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// Larger requests than the library's default: writes (and, with the read-ahead below,
// reads) of up to 1 MiB each.
void op_init(void*, fuse_conn_info* conn) { conn->max_write = kMaxRequest; }

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = [](fuse_req_t q, fuse_ino_t p, const char* n) { guard(q, "FUSE lookup", [&] { op_lookup(q, p, n); }); };
  ops.getattr = [](fuse_req_t q, fuse_ino_t i, fuse_file_info* fi) {
    guard(q, "FUSE getattr", [&] { op_getattr(q, i, fi); });
  };
  ops.setattr = [](fuse_req_t q, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
    guard(q, "FUSE setattr", [&] { op_setattr(q, i, a, s, fi); });
  };
  ops.readdir = [](fuse_req_t q, fuse_ino_t i, size_t n, off_t o, fuse_file_info* fi) {
    guard(q, "FUSE readdir", [&] { op_readdir(q, i, n, o, fi); });
  };
  ops.open = [](fuse_req_t q, fuse_ino_t i, fuse_file_info* fi) { guard(q, "FUSE open", [&] { op_open(q, i, fi); }); };
  ops.read = [](fuse_req_t q, fuse_ino_t i, size_t n, off_t o, fuse_file_info* fi) {
    guard(q, "FUSE read", [&] { op_read(q, i, n, o, fi); });
  };
  ops.write = [](fuse_req_t q, fuse_ino_t i, const char* b, size_t n, off_t o, fuse_file_info* fi) {
    guard(q, "FUSE write", [&] { op_write(q, i, b, n, o, fi); });
  };
  ops.release = [](fuse_req_t q, fuse_ino_t i, fuse_file_info* fi) {
    guard(q, "FUSE release", [&] { op_release(q, i, fi); });
  };
  ops.create = [](fuse_req_t q, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) {
    guard(q, "FUSE create", [&] { op_create(q, p, n, m, fi); });
  };
  ops.mkdir = [](fuse_req_t q, fuse_ino_t p, const char* n, mode_t m) {
    guard(q, "FUSE mkdir", [&] { op_mkdir(q, p, n, m); });
  };
  ops.rmdir = [](fuse_req_t q, fuse_ino_t p, const char* n) { guard(q, "FUSE rmdir", [&] { op_rmdir(q, p, n); }); };
  ops.unlink = [](fuse_req_t q, fuse_ino_t p, const char* n) { guard(q, "FUSE unlink", [&] { op_unlink(q, p, n); }); };
  ops.rename = [](fuse_req_t q, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn, unsigned int f) {
    guard(q, "FUSE rename", [&] { op_rename(q, p, n, np, nn, f); });
  };
  ops.statfs = [](fuse_req_t q, fuse_ino_t i) { guard(q, "FUSE statfs", [&] { op_statfs(q, i); }); };
  ops.link = op_link;
  ops.symlink = op_symlink;
  // Every other request kind is left unset: the session library answers ENOSYS for the
  // optional ones (xattrs, locks, mknod, readlink, access, fallocate, ...) and its own
  // defaults for init, forget, opendir/releasedir, flush and fsync.
  return ops;
}

const fuse_lowlevel_ops kOps = make_ops();

}  // namespace

namespace {

// Runs a helper program found on PATH; true when it started and exited with status 0.
bool run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool clear_stale_mount(const std::filesystem::path& mount_point) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  std::vector<std::string> args = {"fusermount3", "-u", "-q", "-z", "--", mount_point.string()};
  if (!run_quietly(args)) {
    args[0] = "fusermount";
    run_quietly(args);
  }
  return true;
}

std::string program(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return util::trim(ss.str());
}

FsStats stats_for(std::uint64_t total_bytes, std::uint64_t nodes, const std::optional<core::Space>& quota) {
  FsStats s;
  if (!quota) {
    constexpr std::uint64_t kTotal = 268435456;
    std::uint64_t used = (total_bytes + kBlock - 1) / kBlock;
    s.blocks = kTotal;
    s.bfree = s.bavail = used > kTotal ? 0 : kTotal - used;
  } else {
    s.blocks = std::max<std::uint64_t>(1, (quota->limit + kBlock - 1) / kBlock);
    if (quota->read_only || quota->used > quota->limit)
      s.bfree = 0;
    else
      s.bfree = (quota->limit - quota->used) / kBlock;
    s.bavail = s.bfree;
  }
  s.files = nodes + 1000000;
  s.ffree = 1000000;
  return s;
}

namespace {

// The kernel reads ahead only 128 KiB on a FUSE mount unless its device's setting says
// more; raising it (allowed to root) lets sequential reads arrive in large requests.
// Best effort: without the right, reads stay correct, only smaller.
void raise_readahead(const std::filesystem::path& mount_point) {
  // The mount's device number from the mount table: a stat of the mount itself would ask
  // the session (and leave the root's attributes cached in the kernel).
  std::ifstream table("/proc/self/mountinfo");
  std::string line, device;
  const std::string where = mount_point.string();
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    if (point == where) device = dev;  // the last one listed is the newest mount
  }
  if (device.empty()) return;
  std::ofstream out("/sys/class/bdi/" + device + "/read_ahead_kb");
  if (out) out << kReadAheadKiB;
}

// The session library's request loop, with one step after the first request (the
// kernel's INIT): the kernel sets the mount's read-ahead from the INIT answer while it
// takes that answer in, which would undo a raise made before it.
void serve(fuse_session* se, const std::filesystem::path& mount_point) {
  fuse_buf buf{};
  bool first = true;
  while (!fuse_session_exited(se)) {
    int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR) continue;
    if (res <= 0) break;
    fuse_session_process_buf(se, &buf);
    if (first) {
      first = false;
      raise_readahead(mount_point);
    }
  }
  std::free(buf.mem);
  fuse_session_reset(se);
}

}  // namespace

// ---- Session ----

Session::~Session() { unmount(); }

void Session::unmount() {
  if (unmounted_) return;
  unmounted_ = true;
  if (se_) {
    fuse_session_exit(se_);
    // Lazy unmount: the kernel ends the connection once nothing uses the mount, which
    // wakes the request loop.
    fuse_session_unmount(se_);
  }
  if (thread_.joinable()) thread_.join();
  if (se_) {
    fuse_session_destroy(se_);
    se_ = nullptr;
  }
}

util::Result<std::unique_ptr<Session>> mount(std::shared_ptr<core::DriveCore> core, std::uint32_t uid,
                                             std::uint32_t gid, const std::filesystem::path& mount_point) {
  std::unique_ptr<Session> s(new Session());
  s->fs_ = std::make_unique<DriveFs>(DriveFs{std::move(core), uid, gid});
  s->mount_point_ = mount_point;
  {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT || err == ENODEV || err == ENXIO)
        return util::fail("Couldn't attach the drive: FUSE isn't available on this system (install the fuse3 package).");
      return util::fail(std::string("Couldn't attach the drive: ") + std::strerror(err));
    }
    ::close(fd);
  }
  std::vector<std::string> argv_s = {"quorvelle", "-o",
                                     "fsname=quorvelle,subtype=quorvelle,default_permissions,noexec,nosuid,nodev,noatime"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  s->se_ = fuse_session_new(&args, &kOps, sizeof(kOps), s->fs_.get());
  fuse_opt_free_args(&args);  // the session keeps its own copy of what it parsed
  if (!s->se_) return util::fail("Couldn't attach the drive: the FUSE session could not be created");
  s->fs_->se = s->se_;
  errno = 0;
  if (fuse_session_mount(s->se_, mount_point.c_str()) != 0) {
    int err = errno;
    fuse_session_destroy(s->se_);
    s->se_ = nullptr;
    s->unmounted_ = true;
    if (err == ENOENT)
      return util::fail("Couldn't attach the drive: FUSE isn't available on this system (install the fuse3 package).");
    return util::fail(std::string("Couldn't attach the drive: ") +
                      (err ? std::strerror(err) : "the mount was refused"));
  }
  Session* raw = s.get();
  s->thread_ = std::thread([raw] {
    try {
      serve(raw->se_, raw->mount_point_);
    } catch (...) {
      core::note_current_exception("FUSE session loop");
    }
    raw->finished_.store(true);
  });
  return s;
}

}  // namespace drive::fuse_linux
