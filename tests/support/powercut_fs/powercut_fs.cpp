// tolvan-powercut-fs MOUNTPOINT [FUSE options]
//
// A file system in memory that loses what a power cut loses. A file's bytes
// survive a cut only as of its last fsync or fdatasync; names (creations,
// removals, renames, links, modes) are an ordered journal, made durable up to
// its end by an fsync of any folder or a syncfs, and a cut keeps the durable
// part plus a random prefix of the rest, as a disk's journal replays the
// transactions it had committed by itself. A file whose name survives but
// whose bytes were never synced comes back empty.
//
// Control, through extended attributes of the root folder:
//   setxattr(root, "user.powercut.cut", "<seed>")  cut now: the state becomes
//       what the disk would hold after the cut and a restart (open files of
//       before answer EIO);
//   getxattr(root, "user.powercut.last")  what the last cut kept:
//       "journal=<pending names> kept=<replayed> unsynced=<files emptied or
//       set back>".
// Prints "ready" on its standard output once mounted. Single-threaded (-s).

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Ino = std::uint64_t;

// What the names journal knows of an inode: its kind and mode, a link's target.
struct Meta {
    mode_t mode = 0;
    std::string target;
};

struct Node {
    Meta meta;
    std::string data;
    std::map<std::string, Ino> entries;  // folders only
    timespec mtime{};
    unsigned open = 0;
};

struct Op {
    enum Kind { Link, Unlink, Rename, Mode } kind;
    Ino dir = 0;
    std::string name;
    Ino ino = 0;
    Meta meta;  // Link of a new inode; Mode
    Ino to_dir = 0;
    std::string to_name;
};

// The names as the disk holds them durably, and their bytes.
struct DiskNode {
    Meta meta;
    std::map<std::string, Ino> entries;
};

struct State {
    std::map<Ino, Node> live;
    std::map<Ino, DiskNode> durable;    // names as of the journal's durable end
    std::map<Ino, std::string> synced;  // bytes as of each file's last sync
    std::map<Ino, timespec> synced_time;
    std::vector<Op> journal;  // names since the durable end
    Ino next = 2;
    std::string last = "none";
    // Handles carry the number of cuts before them: a handle opened before a
    // cut belongs to a process the cut stopped, and answers EIO.
    std::uint64_t cuts = 0;
};

State g;
constexpr Ino kRoot = 1;
constexpr int kCutShift = 48;

std::uint64_t handle_of(Ino ino) { return ino | (g.cuts << kCutShift); }

// The live node a handle names, none when the handle is from before a cut.
Node* node_of(const fuse_file_info* fi) {
    if ((fi->fh >> kCutShift) != g.cuts) return nullptr;
    auto n = g.live.find(fi->fh & ((std::uint64_t{1} << kCutShift) - 1));
    return n == g.live.end() ? nullptr : &n->second;
}

Ino ino_of(const fuse_file_info* fi) { return fi->fh & ((std::uint64_t{1} << kCutShift) - 1); }

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Applies `op` to a tree of `Tree` nodes (live or durable).
template <typename Tree>
void apply_op(Tree& tree, const Op& op) {
    auto remove_name = [&](Ino dir, const std::string& name) {
        auto d = tree.find(dir);
        if (d != tree.end()) d->second.entries.erase(name);
    };
    switch (op.kind) {
        case Op::Link: {
            if (!tree.contains(op.ino)) tree[op.ino].meta = op.meta;
            auto d = tree.find(op.dir);
            if (d != tree.end()) d->second.entries[op.name] = op.ino;
            break;
        }
        case Op::Unlink: remove_name(op.dir, op.name); break;
        case Op::Rename: {
            auto d = tree.find(op.dir);
            if (d == tree.end()) break;
            auto e = d->second.entries.find(op.name);
            if (e == d->second.entries.end()) break;
            const Ino ino = e->second;
            d->second.entries.erase(e);
            auto t = tree.find(op.to_dir);
            if (t != tree.end()) t->second.entries[op.to_name] = ino;
            break;
        }
        case Op::Mode: {
            auto n = tree.find(op.ino);
            if (n != tree.end()) n->second.meta.mode = op.meta.mode;
            break;
        }
    }
}

void commit_names() {
    for (const auto& op : g.journal) apply_op(g.durable, op);
    g.journal.clear();
}

void record(const Op& op) { g.journal.push_back(op); }

// The inodes reachable from the root of `tree`.
template <typename Tree>
std::set<Ino> reachable(const Tree& tree) {
    std::set<Ino> seen{kRoot};
    std::vector<Ino> todo{kRoot};
    while (!todo.empty()) {
        const Ino at = todo.back();
        todo.pop_back();
        auto n = tree.find(at);
        if (n == tree.end()) continue;
        for (const auto& [name, ino] : n->second.entries)
            if (seen.insert(ino).second) todo.push_back(ino);
    }
    return seen;
}

void cut(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::size_t pending = g.journal.size();
    const std::size_t kept = std::uniform_int_distribution<std::size_t>(0, pending)(random);
    for (std::size_t i = 0; i < kept; ++i) apply_op(g.durable, g.journal[i]);
    g.journal.clear();
    std::map<Ino, Node> restarted;
    std::size_t unsynced = 0;
    for (const Ino ino : reachable(g.durable)) {
        const auto& disk = g.durable.at(ino);
        Node node;
        node.meta = disk.meta;
        node.entries = disk.entries;
        if (S_ISREG(disk.meta.mode)) {
            auto s = g.synced.find(ino);
            node.data = s == g.synced.end() ? std::string() : s->second;
            auto l = g.live.find(ino);
            if (l != g.live.end() && l->second.data != node.data) ++unsynced;
            auto t = g.synced_time.find(ino);
            node.mtime = t == g.synced_time.end() ? now() : t->second;
        } else {
            auto l = g.live.find(ino);
            node.mtime = l == g.live.end() ? now() : l->second.mtime;
        }
        restarted[ino] = std::move(node);
    }
    // What is not reachable is gone, with its bytes.
    std::map<Ino, DiskNode> durable;
    std::map<Ino, std::string> synced;
    std::map<Ino, timespec> times;
    for (const auto& [ino, node] : restarted) {
        durable[ino] = {node.meta, node.entries};
        if (S_ISREG(node.meta.mode)) {
            synced[ino] = node.data;
            times[ino] = node.mtime;
        }
    }
    g.live = std::move(restarted);
    g.durable = std::move(durable);
    g.synced = std::move(synced);
    g.synced_time = std::move(times);
    ++g.cuts;
    g.last = "journal=" + std::to_string(pending) + " kept=" + std::to_string(kept) +
             " unsynced=" + std::to_string(unsynced);
}

std::vector<std::string> split(const char* path) {
    std::vector<std::string> parts;
    std::string current;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// The inode `path` names (links not followed), or -errno.
long long resolve(const char* path) {
    Ino at = kRoot;
    for (const auto& part : split(path)) {
        auto n = g.live.find(at);
        if (n == g.live.end() || !S_ISDIR(n->second.meta.mode)) return -ENOTDIR;
        auto e = n->second.entries.find(part);
        if (e == n->second.entries.end()) return -ENOENT;
        at = e->second;
    }
    return static_cast<long long>(at);
}

// The folder that holds `path` and the last name, or -errno.
long long parent_of(const char* path, std::string& name) {
    auto parts = split(path);
    if (parts.empty()) return -EINVAL;
    name = parts.back();
    std::string parent = "/";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "/";
    const long long dir = resolve(parent.c_str());
    if (dir < 0) return dir;
    if (!S_ISDIR(g.live.at(static_cast<Ino>(dir)).meta.mode)) return -ENOTDIR;
    return dir;
}

unsigned links_of(Ino ino) {
    unsigned count = 0;
    for (const auto& [i, node] : g.live)
        for (const auto& [name, child] : node.entries) count += child == ino;
    return count;
}

void fill_stat(Ino ino, const Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = node.meta.mode;
    // Everything on it belongs to whoever mounted it, as on a player's own
    // disk: a user's run would otherwise see root's files and be refused.
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = S_ISDIR(node.meta.mode) ? 2 : links_of(ino);
    st->st_size =
        S_ISLNK(node.meta.mode) ? static_cast<off_t>(node.meta.target.size()) : static_cast<off_t>(node.data.size());
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim = st->st_ctim = st->st_atim = node.mtime;
}

Node* by_handle(const char* path, fuse_file_info* fi) {
    if (fi) return node_of(fi);
    const long long ino = resolve(path);
    if (ino < 0) return nullptr;
    return &g.live.at(static_cast<Ino>(ino));
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi) {
        Node* node = node_of(fi);
        if (!node) return -EIO;
        fill_stat(ino_of(fi), *node, st);
        return 0;
    }
    const long long ino = resolve(path);
    if (ino < 0) return static_cast<int>(ino);
    fill_stat(static_cast<Ino>(ino), g.live.at(static_cast<Ino>(ino)), st);
    return 0;
}

int make(const char* path, mode_t mode, const std::string& target, Ino* made) {
    std::string name;
    const long long dir = parent_of(path, name);
    if (dir < 0) return static_cast<int>(dir);
    auto& folder = g.live.at(static_cast<Ino>(dir));
    if (folder.entries.contains(name)) return -EEXIST;
    const Ino ino = g.next++;
    Node node;
    node.meta = {mode, target};
    node.mtime = now();
    g.live[ino] = std::move(node);
    folder.entries[name] = ino;
    folder.mtime = now();
    record({Op::Link, static_cast<Ino>(dir), name, ino, {mode, target}, 0, {}});
    if (made) *made = ino;
    return 0;
}

void drop_if_unreachable(Ino ino) {
    auto n = g.live.find(ino);
    if (n == g.live.end() || n->second.open > 0 || links_of(ino) > 0) return;
    g.live.erase(n);
}

int op_mkdir(const char* path, mode_t mode) { return make(path, S_IFDIR | (mode & 07777), {}, nullptr); }

int op_symlink(const char* target, const char* path) { return make(path, S_IFLNK | 0777, target, nullptr); }

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    Ino ino = 0;
    if (const int made = make(path, S_IFREG | (mode & 07777), {}, &ino); made != 0) return made;
    ++g.live.at(ino).open;
    fi->fh = handle_of(ino);
    return 0;
}

int remove_name(const char* path, bool folder) {
    std::string name;
    const long long dir = parent_of(path, name);
    if (dir < 0) return static_cast<int>(dir);
    auto& parent = g.live.at(static_cast<Ino>(dir));
    auto e = parent.entries.find(name);
    if (e == parent.entries.end()) return -ENOENT;
    const Ino ino = e->second;
    const auto& node = g.live.at(ino);
    if (folder && !S_ISDIR(node.meta.mode)) return -ENOTDIR;
    if (!folder && S_ISDIR(node.meta.mode)) return -EISDIR;
    if (folder && !node.entries.empty()) return -ENOTEMPTY;
    parent.entries.erase(e);
    parent.mtime = now();
    record({Op::Unlink, static_cast<Ino>(dir), name, ino, {}, 0, {}});
    drop_if_unreachable(ino);
    return 0;
}

int op_unlink(const char* path) { return remove_name(path, false); }
int op_rmdir(const char* path) { return remove_name(path, true); }

int op_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
    std::string from_name, to_name;
    const long long from_dir = parent_of(from, from_name);
    if (from_dir < 0) return static_cast<int>(from_dir);
    const long long to_dir = parent_of(to, to_name);
    if (to_dir < 0) return static_cast<int>(to_dir);
    auto& source = g.live.at(static_cast<Ino>(from_dir));
    auto e = source.entries.find(from_name);
    if (e == source.entries.end()) return -ENOENT;
    const Ino ino = e->second;
    auto& target = g.live.at(static_cast<Ino>(to_dir));
    std::optional<Ino> replaced;
    if (auto t = target.entries.find(to_name); t != target.entries.end()) {
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        if (t->second == ino) return 0;
        const auto& old = g.live.at(t->second);
        const bool moving_folder = S_ISDIR(g.live.at(ino).meta.mode);
        if (S_ISDIR(old.meta.mode) && !moving_folder) return -EISDIR;
        if (!S_ISDIR(old.meta.mode) && moving_folder) return -ENOTDIR;
        if (S_ISDIR(old.meta.mode) && !old.entries.empty()) return -ENOTEMPTY;
        replaced = t->second;
    }
    source.entries.erase(from_name);
    g.live.at(static_cast<Ino>(to_dir)).entries[to_name] = ino;
    source.mtime = g.live.at(static_cast<Ino>(to_dir)).mtime = now();
    record({Op::Rename, static_cast<Ino>(from_dir), from_name, ino, {}, static_cast<Ino>(to_dir), to_name});
    if (replaced) drop_if_unreachable(*replaced);
    return 0;
}

int op_link(const char* from, const char* to) {
    const long long ino = resolve(from);
    if (ino < 0) return static_cast<int>(ino);
    if (S_ISDIR(g.live.at(static_cast<Ino>(ino)).meta.mode)) return -EPERM;
    std::string name;
    const long long dir = parent_of(to, name);
    if (dir < 0) return static_cast<int>(dir);
    auto& folder = g.live.at(static_cast<Ino>(dir));
    if (folder.entries.contains(name)) return -EEXIST;
    folder.entries[name] = static_cast<Ino>(ino);
    folder.mtime = now();
    record(
        {Op::Link, static_cast<Ino>(dir), name, static_cast<Ino>(ino), g.live.at(static_cast<Ino>(ino)).meta, 0, {}});
    return 0;
}

int op_readlink(const char* path, char* buffer, size_t size) {
    const long long ino = resolve(path);
    if (ino < 0) return static_cast<int>(ino);
    const auto& node = g.live.at(static_cast<Ino>(ino));
    if (!S_ISLNK(node.meta.mode)) return -EINVAL;
    if (size == 0) return -EINVAL;
    const std::size_t n = std::min(size - 1, node.meta.target.size());
    std::memcpy(buffer, node.meta.target.data(), n);
    buffer[n] = '\0';
    return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    Node* node = by_handle(path, fi);
    if (!node) return -ENOENT;
    node->meta.mode = (node->meta.mode & S_IFMT) | (mode & 07777);
    const Ino ino = fi ? ino_of(fi) : static_cast<Ino>(resolve(path));
    record({Op::Mode, 0, {}, ino, node->meta, 0, {}});
    return 0;
}

int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    Node* node = by_handle(path, fi);
    if (!node) return fi ? -EIO : -ENOENT;
    if (!S_ISREG(node->meta.mode)) return -EISDIR;
    node->data.resize(static_cast<std::size_t>(size));
    node->mtime = now();
    return 0;
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    Node* node = by_handle(path, fi);
    if (!node) return -ENOENT;
    if (tv[1].tv_nsec == UTIME_NOW) node->mtime = now();
    else if (tv[1].tv_nsec != UTIME_OMIT) node->mtime = tv[1];
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    const long long ino = resolve(path);
    if (ino < 0) return static_cast<int>(ino);
    auto& node = g.live.at(static_cast<Ino>(ino));
    if (S_ISDIR(node.meta.mode)) return -EISDIR;
    if (fi->flags & O_TRUNC) {
        node.data.clear();
        node.mtime = now();
    }
    ++node.open;
    fi->fh = handle_of(static_cast<Ino>(ino));
    return 0;
}

int op_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Node* node = node_of(fi);
    if (!node) return -EIO;
    const auto& data = node->data;
    if (static_cast<std::size_t>(offset) >= data.size()) return 0;
    const std::size_t count = std::min(size, data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data.data() + offset, count);
    return static_cast<int>(count);
}

int op_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Node* node = node_of(fi);
    if (!node) return -EIO;
    auto& data = node->data;
    const std::size_t end = static_cast<std::size_t>(offset) + size;
    if (data.size() < end) data.resize(end);
    std::memcpy(data.data() + offset, buffer, size);
    node->mtime = now();
    return static_cast<int>(size);
}

int op_release(const char*, fuse_file_info* fi) {
    Node* node = node_of(fi);
    if (!node) return 0;
    if (node->open > 0) --node->open;
    drop_if_unreachable(ino_of(fi));
    return 0;
}

int op_fsync(const char*, int, fuse_file_info* fi) {
    Node* node = node_of(fi);
    if (!node) return -EIO;
    g.synced[ino_of(fi)] = node->data;
    g.synced_time[ino_of(fi)] = node->mtime;
    return 0;
}

int op_fsyncdir(const char*, int, fuse_file_info* fi) {
    if (!node_of(fi)) return -EIO;
    commit_names();
    return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
    const long long ino = resolve(path);
    if (ino < 0) return static_cast<int>(ino);
    if (!S_ISDIR(g.live.at(static_cast<Ino>(ino)).meta.mode)) return -ENOTDIR;
    fi->fh = handle_of(static_cast<Ino>(ino));
    return 0;
}

int op_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    Node* folder = node_of(fi);
    if (!folder) return -EIO;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, ino] : folder->entries) {
        struct stat st {};
        fill_stat(ino, g.live.at(ino), &st);
        fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int op_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = 1u << 22;  // 16 GiB
    st->f_files = st->f_ffree = 1u << 20;
    st->f_namemax = 255;
    return 0;
}

int op_setxattr(const char* path, const char* name, const char* value, size_t size, int) {
    if (std::strcmp(path, "/") != 0 || std::strcmp(name, "user.powercut.cut") != 0) return -ENOTSUP;
    cut(std::stoull(std::string(value, size)));
    return 0;
}

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
    if (std::strcmp(path, "/") != 0 || std::strcmp(name, "user.powercut.last") != 0) return -ENODATA;
    if (size == 0) return static_cast<int>(g.last.size());
    if (size < g.last.size()) return -ERANGE;
    std::memcpy(value, g.last.data(), g.last.size());
    return static_cast<int>(g.last.size());
}

void* op_init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    config->direct_io = 1;  // no page cache to outlive a cut
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Node root;
    root.meta.mode = S_IFDIR | 0755;
    root.mtime = now();
    g.live[kRoot] = root;
    g.durable[kRoot] = {root.meta, {}};
    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.fsyncdir = op_fsyncdir;
    ops.init = op_init;
    ops.create = op_create;
    ops.utimens = op_utimens;
    return fuse_main(argc, argv, &ops, nullptr);
}
