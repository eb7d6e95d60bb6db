// tolvan-powercut-fs MOUNTPOINT [FUSE options]
//
// A file system in memory that loses what a power cut loses, as strictly as
// the disks players plug in (the FUSE NTFS and exFAT drivers):
// - a file's bytes are durable as of its last fsync or fdatasync (its mode
//   with an fsync); bytes written since are kept, dropped, or kept up to a
//   page boundary, at random;
// - a name (a creation, removal, rename, link) is durable once a folder it
//   changed was synced: the folder that holds it, or, for a rename, either
//   of its two folders (the rename is one change), or the whole file
//   system. A folder's sync makes nothing durable in another folder: a
//   folder made and filled, never named durably in its parent, is gone
//   after a cut;
// - names changed since their last sync are each kept or lost at random,
//   in any order, as a disk writes its dirty blocks;
// - O_TMPFILE makes a file without a name, which linkat names.
// A seed chooses every random choice of a cut, so a failing cut replays.
//
// Control, through extended attributes:
//   setxattr(root, "user.powercut.cut", "<seed>")  cut now: the state becomes
//       what the disk would hold after the cut and a restart (open files of
//       before answer EIO);
//   setxattr(root, "user.powercut.save", "1"), then, after a cut,
//       setxattr(root, "user.powercut.restore", "1")  the state before the
//       cut again, for another cut of the same moment (a replayed crash
//       state);
//   setxattr(root, "user.powercut.fail-sync", "<name>")  fsync and fdatasync
//       of a file of that name, and syncfs, fail with EIO from now on ("":
//       none);
//   getxattr(root, "user.powercut.last")  what the last cut did:
//       "names=<changes pending> kept=<of them> unsynced=<files whose
//       unsynced bytes were dropped or cut short>";
//   setxattr(any, "user.powercut.syncfs", "1")  what syncfs(2) does on a
//       kernel file system (the kernel does not pass syncfs on to FUSE);
//   getxattr(any, "user.powercut.disk")  answers "1": this is such a disk.
// Prints "ready" on its standard output once mounted. Single-threaded.

#define FUSE_USE_VERSION 34

#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Ino = fuse_ino_t;

struct Meta {
    mode_t mode = 0;
    std::string target;  // a link's
};

struct Node {
    Meta meta;
    std::string data;
    std::map<std::string, Ino> entries;  // folders only
    timespec mtime{};
    unsigned links = 0;  // names in folders
    unsigned open = 0;   // handles
};

// What the disk holds of an inode, reachable or not.
struct DiskNode {
    Meta meta;
    std::string data;
    std::map<std::string, Ino> entries;
    timespec mtime{};
};

// A change of names, not yet durable.
struct Op {
    enum Kind { Link, Unlink, Rename } kind;
    Ino dir = 0;
    std::string name;
    Ino ino = 0;
    Meta meta;  // of `ino`, should the disk not know it yet
    Ino to_dir = 0;
    std::string to_name;
    bool touches(Ino folder) const { return dir == folder || (kind == Rename && to_dir == folder); }
};

struct DirHandle {
    std::uint64_t cuts = 0;
    Ino ino = 0;
    std::vector<std::pair<std::string, Ino>> entries;  // as listed at the start
};

struct State {
    std::map<Ino, Node> live;
    std::map<Ino, DiskNode> disk;
    std::vector<Op> journal;
    std::map<std::uint64_t, DirHandle> dirs;
    std::uint64_t next_dir_handle = 1;
    Ino next = 2;
    std::string last = "none";
    // A file named this answers EIO to fsync and fdatasync (a disk that fails
    // to write it back); empty: none.
    std::string failing_sync;
    // Handles carry the number of cuts before them: a handle opened before a
    // cut belongs to a process the cut stopped, and answers EIO.
    std::uint64_t cuts = 0;
};

State g;
State g_saved;  // the state before a cut, for another cut of the same moment
constexpr Ino kRoot = FUSE_ROOT_ID;
constexpr int kCutShift = 48;
constexpr std::size_t kPage = 4096;

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

Node* live_node(Ino ino) {
    auto n = g.live.find(ino);
    return n == g.live.end() ? nullptr : &n->second;
}

std::uint64_t file_handle(Ino ino) { return ino | (g.cuts << kCutShift); }
Ino ino_of_handle(std::uint64_t fh) { return fh & ((std::uint64_t{1} << kCutShift) - 1); }

// The live node a file handle names, none when it is from before a cut.
Node* node_of(const fuse_file_info* fi) {
    if ((fi->fh >> kCutShift) != g.cuts) return nullptr;
    return live_node(ino_of_handle(fi->fh));
}

// The disk's record of `ino`, made from what is live when the disk has none.
DiskNode* disk_node(Ino ino, const Meta* meta = nullptr) {
    if (auto d = g.disk.find(ino); d != g.disk.end()) return &d->second;
    DiskNode made;
    if (meta) made.meta = *meta;
    else if (const Node* n = live_node(ino)) made.meta = n->meta;
    else return nullptr;
    made.mtime = now();
    return &(g.disk[ino] = std::move(made));
}

void apply(const Op& op) {
    auto remove_if_same = [](Ino dir, const std::string& name, Ino ino) {
        auto d = g.disk.find(dir);
        if (d == g.disk.end()) return;
        auto e = d->second.entries.find(name);
        if (e != d->second.entries.end() && e->second == ino) d->second.entries.erase(e);
    };
    switch (op.kind) {
        case Op::Link:
            if (disk_node(op.ino, &op.meta))
                if (DiskNode* d = disk_node(op.dir)) d->entries[op.name] = op.ino;
            break;
        case Op::Unlink: remove_if_same(op.dir, op.name, op.ino); break;
        case Op::Rename:
            remove_if_same(op.dir, op.name, op.ino);
            if (disk_node(op.ino, &op.meta))
                if (DiskNode* d = disk_node(op.to_dir)) d->entries[op.to_name] = op.ino;
            break;
    }
}

// Makes durable the pending changes that `keep` selects, in their order.
template <typename Keep>
std::size_t commit(Keep keep) {
    std::vector<Op> pending;
    std::size_t kept = 0;
    for (auto& op : g.journal) {
        if (keep(op)) {
            apply(op);
            ++kept;
        } else {
            pending.push_back(std::move(op));
        }
    }
    g.journal = std::move(pending);
    return kept;
}

void sync_data(Ino ino, bool with_mode) {
    const Node* n = live_node(ino);
    DiskNode* d = n ? disk_node(ino) : nullptr;
    if (!d) return;
    d->data = n->data;
    d->mtime = n->mtime;
    if (with_mode) d->meta = n->meta;
}

void sync_folder(Ino ino) {
    commit([ino](const Op& op) { return op.touches(ino); });
    const Node* n = live_node(ino);
    if (!n) return;
    if (DiskNode* d = disk_node(ino)) d->meta = n->meta;
    // A file's mode sits in its folder entry on these disks.
    for (const auto& [name, child] : n->entries)
        if (const Node* c = live_node(child))
            if (auto d = g.disk.find(child); d != g.disk.end()) d->second.meta.mode = c->meta.mode;
}

void sync_everything() {
    commit([](const Op&) { return true; });
    for (const auto& [ino, node] : g.live) {
        if (node.links == 0 && ino != kRoot) continue;
        sync_data(ino, true);
        if (S_ISDIR(node.meta.mode)) disk_node(ino)->entries = node.entries;
    }
}

void cut(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(random) == 1; };
    const std::size_t pending = g.journal.size();
    const std::size_t kept = commit([&](const Op&) { return coin(); });
    g.journal.clear();
    std::size_t unsynced = 0;
    // What the restart finds: the inodes reachable from the root on the
    // disk, a folder under one name only.
    std::map<Ino, Node> restarted;
    std::vector<Ino> todo{kRoot};
    restarted[kRoot];
    while (!todo.empty()) {
        const Ino at = todo.back();
        todo.pop_back();
        auto d = g.disk.find(at);
        if (d == g.disk.end()) continue;
        DiskNode& disk = d->second;
        const Node* live = live_node(at);
        if (S_ISREG(disk.meta.mode) && live && live->data != disk.data) {
            // Bytes written since the last sync: some, all or none reached the disk.
            const int kind = std::uniform_int_distribution<int>(0, 2)(random);
            if (kind == 1) {
                disk.data = live->data;
                disk.mtime = live->mtime;
            } else {
                if (kind == 2 && live->data.size() > kPage) {
                    const std::size_t pages =
                        std::uniform_int_distribution<std::size_t>(1, (live->data.size() - 1) / kPage)(random);
                    disk.data = live->data.substr(0, pages * kPage);
                    disk.mtime = live->mtime;
                }
                ++unsynced;
            }
        }
        if (live && live->meta.mode != disk.meta.mode && coin()) disk.meta.mode = live->meta.mode;
        Node& node = restarted[at];
        node.meta = disk.meta;
        node.data = disk.data;
        node.mtime = disk.mtime;
        for (auto e = disk.entries.begin(); e != disk.entries.end();) {
            const auto child = g.disk.find(e->second);
            const bool folder = child != g.disk.end() && S_ISDIR(child->second.meta.mode);
            if (child == g.disk.end() || (folder && restarted.contains(e->second))) {
                e = disk.entries.erase(e);
                continue;
            }
            if (!restarted.contains(e->second)) {
                restarted[e->second];
                todo.push_back(e->second);
            }
            ++e;
        }
        node.entries = disk.entries;
    }
    for (const auto& [ino, node] : restarted)
        for (const auto& [name, child] : node.entries) ++restarted[child].links;
    std::map<Ino, DiskNode> disk;
    for (const auto& [ino, node] : restarted) disk[ino] = {node.meta, node.data, node.entries, node.mtime};
    g.live = std::move(restarted);
    g.disk = std::move(disk);
    g.dirs.clear();
    ++g.cuts;
    g.last =
        "names=" + std::to_string(pending) + " kept=" + std::to_string(kept) + " unsynced=" + std::to_string(unsynced);
}

void fill_stat(Ino ino, const Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = node.meta.mode;
    // Everything on it belongs to whoever mounted it, as on a player's own
    // disk: a user's run would otherwise see root's files and be refused.
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = S_ISDIR(node.meta.mode) ? 2 : node.links;
    st->st_size =
        S_ISLNK(node.meta.mode) ? static_cast<off_t>(node.meta.target.size()) : static_cast<off_t>(node.data.size());
    st->st_blksize = kPage;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim = st->st_ctim = st->st_atim = node.mtime;
}

void reply_entry(fuse_req_t req, Ino ino, const fuse_file_info* created = nullptr, unsigned nlink = 0) {
    fuse_entry_param e{};
    e.ino = ino;
    e.generation = 1;
    fill_stat(ino, g.live.at(ino), &e.attr);
    if (nlink) e.attr.st_nlink = nlink;
    e.attr_timeout = e.entry_timeout = 0;
    if (created) fuse_reply_create(req, &e, created);
    else fuse_reply_entry(req, &e);
}

Node* folder_of(Ino parent) {
    Node* n = live_node(parent);
    return n && S_ISDIR(n->meta.mode) ? n : nullptr;
}

void drop_if_unreachable(Ino ino) {
    const Node* n = live_node(ino);
    if (n && ino != kRoot && n->open == 0 && n->links == 0) g.live.erase(ino);
}

// A new inode named `name` in `parent` (no name for an unnamed file).
int make(Ino parent, const char* name, mode_t mode, const std::string& target, Ino* made) {
    Node* folder = folder_of(parent);
    if (!folder) return ENOTDIR;
    const bool unnamed = name == nullptr;
    if (!unnamed && folder->entries.contains(name)) return EEXIST;
    const Ino ino = g.next++;
    Node node;
    node.meta = {mode, target};
    node.mtime = now();
    node.links = unnamed ? 0 : 1;
    g.live[ino] = std::move(node);
    if (!unnamed) {
        folder->entries[name] = ino;
        folder->mtime = now();
        g.journal.push_back({Op::Link, parent, name, ino, {mode, target}, 0, {}});
    }
    *made = ino;
    return 0;
}

void op_init(void*, fuse_conn_info* conn) {
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ | FUSE_CAP_WRITEBACK_CACHE);
    std::printf("ready\n");
    std::fflush(stdout);
}

void op_lookup(fuse_req_t req, Ino parent, const char* name) {
    Node* folder = folder_of(parent);
    if (!folder) return (void)fuse_reply_err(req, ENOTDIR);
    auto e = folder->entries.find(name);
    if (e == folder->entries.end()) return (void)fuse_reply_err(req, ENOENT);
    reply_entry(req, e->second);
}

void op_forget(fuse_req_t req, Ino, std::uint64_t) { fuse_reply_none(req); }

// The node `ino` names; a file's handle from before a cut sets EIO.
Node* node_for(Ino ino, const fuse_file_info* fi, int& err) {
    Node* n = live_node(ino);
    err = n ? 0 : ENOENT;
    if (n && fi && S_ISREG(n->meta.mode) && !node_of(fi)) {
        err = EIO;
        return nullptr;
    }
    return n;
}

void op_getattr(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    int err = 0;
    const Node* n = node_for(ino, fi, err);
    if (!n) return (void)fuse_reply_err(req, err);
    struct stat st {};
    fill_stat(ino, *n, &st);
    fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, Ino ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    int err = 0;
    Node* n = node_for(ino, fi, err);
    if (!n) return (void)fuse_reply_err(req, err);
    if (to_set & FUSE_SET_ATTR_MODE) n->meta.mode = (n->meta.mode & S_IFMT) | (attr->st_mode & 07777);
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (!S_ISREG(n->meta.mode)) return (void)fuse_reply_err(req, EISDIR);
        n->data.resize(static_cast<std::size_t>(attr->st_size));
        n->mtime = now();
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) n->mtime = now();
    else if (to_set & FUSE_SET_ATTR_MTIME) n->mtime = attr->st_mtim;
    struct stat st {};
    fill_stat(ino, *n, &st);
    fuse_reply_attr(req, &st, 0);
}

void op_readlink(fuse_req_t req, Ino ino) {
    const Node* n = live_node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (!S_ISLNK(n->meta.mode)) return (void)fuse_reply_err(req, EINVAL);
    fuse_reply_readlink(req, n->meta.target.c_str());
}

void op_mkdir(fuse_req_t req, Ino parent, const char* name, mode_t mode) {
    Ino ino = 0;
    if (const int err = make(parent, name, S_IFDIR | (mode & 07777), {}, &ino)) return (void)fuse_reply_err(req, err);
    reply_entry(req, ino);
}

void op_symlink(fuse_req_t req, const char* target, Ino parent, const char* name) {
    Ino ino = 0;
    if (const int err = make(parent, name, S_IFLNK | 0777, target, &ino)) return (void)fuse_reply_err(req, err);
    reply_entry(req, ino);
}

int remove_name(Ino parent, const char* name, bool folder) {
    Node* dir = folder_of(parent);
    if (!dir) return ENOTDIR;
    auto e = dir->entries.find(name);
    if (e == dir->entries.end()) return ENOENT;
    const Ino ino = e->second;
    Node& node = g.live.at(ino);
    if (folder && !S_ISDIR(node.meta.mode)) return ENOTDIR;
    if (!folder && S_ISDIR(node.meta.mode)) return EISDIR;
    if (folder && !node.entries.empty()) return ENOTEMPTY;
    dir->entries.erase(e);
    dir->mtime = now();
    --node.links;
    g.journal.push_back({Op::Unlink, parent, name, ino, node.meta, 0, {}});
    drop_if_unreachable(ino);
    return 0;
}

void op_unlink(fuse_req_t req, Ino parent, const char* name) { fuse_reply_err(req, remove_name(parent, name, false)); }
void op_rmdir(fuse_req_t req, Ino parent, const char* name) { fuse_reply_err(req, remove_name(parent, name, true)); }

void op_rename(fuse_req_t req, Ino parent, const char* name, Ino to_parent, const char* to_name, unsigned flags) {
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
    Node* source = folder_of(parent);
    Node* target = folder_of(to_parent);
    if (!source || !target) return (void)fuse_reply_err(req, ENOTDIR);
    auto e = source->entries.find(name);
    if (e == source->entries.end()) return (void)fuse_reply_err(req, ENOENT);
    const Ino ino = e->second;
    const bool moving_folder = S_ISDIR(g.live.at(ino).meta.mode);
    Ino replaced = 0;
    if (auto t = target->entries.find(to_name); t != target->entries.end()) {
        if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
        if (t->second == ino) return (void)fuse_reply_err(req, 0);
        const Node& old = g.live.at(t->second);
        if (S_ISDIR(old.meta.mode) && !moving_folder) return (void)fuse_reply_err(req, EISDIR);
        if (!S_ISDIR(old.meta.mode) && moving_folder) return (void)fuse_reply_err(req, ENOTDIR);
        if (S_ISDIR(old.meta.mode) && !old.entries.empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
        replaced = t->second;
    }
    source->entries.erase(e);
    target->entries[to_name] = ino;
    source->mtime = target->mtime = now();
    g.journal.push_back({Op::Rename, parent, name, ino, g.live.at(ino).meta, to_parent, to_name});
    if (replaced) {
        --g.live.at(replaced).links;
        drop_if_unreachable(replaced);
    }
    fuse_reply_err(req, 0);
}

void op_link(fuse_req_t req, Ino ino, Ino parent, const char* name) {
    Node* n = live_node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (S_ISDIR(n->meta.mode)) return (void)fuse_reply_err(req, EPERM);
    Node* folder = folder_of(parent);
    if (!folder) return (void)fuse_reply_err(req, ENOTDIR);
    if (folder->entries.contains(name)) return (void)fuse_reply_err(req, EEXIST);
    folder->entries[name] = ino;
    folder->mtime = now();
    ++n->links;
    g.journal.push_back({Op::Link, parent, name, ino, n->meta, 0, {}});
    reply_entry(req, ino);
}

void opened(Ino ino, fuse_file_info* fi) {
    ++g.live.at(ino).open;
    fi->fh = file_handle(ino);
    fi->direct_io = 1;  // no page cache to outlive a cut
    fi->keep_cache = 0;
}

void op_open(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    Node* n = live_node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (S_ISDIR(n->meta.mode)) return (void)fuse_reply_err(req, EISDIR);
    if (fi->flags & O_TRUNC) {
        n->data.clear();
        n->mtime = now();
    }
    opened(ino, fi);
    fuse_reply_open(req, fi);
}

// Also answers O_TMPFILE, which the loop below hands over as a creation
// with the name "/" that no real creation can have.
void op_create(fuse_req_t req, Ino parent, const char* name, mode_t mode, fuse_file_info* fi) {
    const bool unnamed = std::strcmp(name, "/") == 0;
    Ino ino = 0;
    if (const int err = make(parent, unnamed ? nullptr : name, S_IFREG | (mode & 07777), {}, &ino))
        return (void)fuse_reply_err(req, err);
    opened(ino, fi);
    // The kernel counts the unnamed file's one link down itself.
    reply_entry(req, ino, fi, unnamed ? 1 : 0);
}

void op_read(fuse_req_t req, Ino, size_t size, off_t offset, fuse_file_info* fi) {
    const Node* n = node_of(fi);
    if (!n) return (void)fuse_reply_err(req, EIO);
    const auto& data = n->data;
    if (static_cast<std::size_t>(offset) >= data.size()) return (void)fuse_reply_buf(req, nullptr, 0);
    fuse_reply_buf(req, data.data() + offset, std::min(size, data.size() - static_cast<std::size_t>(offset)));
}

void op_write(fuse_req_t req, Ino, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Node* n = node_of(fi);
    if (!n) return (void)fuse_reply_err(req, EIO);
    auto& data = n->data;
    const std::size_t end = static_cast<std::size_t>(offset) + size;
    if (data.size() < end) data.resize(end);
    std::memcpy(data.data() + offset, buffer, size);
    n->mtime = now();
    fuse_reply_write(req, size);
}

void op_release(fuse_req_t req, Ino, fuse_file_info* fi) {
    if (Node* n = node_of(fi)) {
        if (n->open > 0) --n->open;
        drop_if_unreachable(ino_of_handle(fi->fh));
    }
    fuse_reply_err(req, 0);
}

bool named(Ino ino, const std::string& name) {
    for (const auto& [at, node] : g.live)
        if (auto e = node.entries.find(name); e != node.entries.end() && e->second == ino) return true;
    return false;
}

void op_fsync(fuse_req_t req, Ino, int datasync, fuse_file_info* fi) {
    if (!node_of(fi)) return (void)fuse_reply_err(req, EIO);
    if (!g.failing_sync.empty() && named(ino_of_handle(fi->fh), g.failing_sync)) return (void)fuse_reply_err(req, EIO);
    sync_data(ino_of_handle(fi->fh), datasync == 0);
    fuse_reply_err(req, 0);
}

DirHandle* dir_of(const fuse_file_info* fi) {
    auto d = g.dirs.find(fi->fh);
    return d == g.dirs.end() || d->second.cuts != g.cuts ? nullptr : &d->second;
}

void list(DirHandle& handle) {
    const Node& folder = g.live.at(handle.ino);
    handle.entries = {{".", handle.ino}, {"..", handle.ino}};
    for (const auto& entry : folder.entries) handle.entries.push_back(entry);
}

void op_opendir(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    if (!folder_of(ino)) return (void)fuse_reply_err(req, live_node(ino) ? ENOTDIR : ENOENT);
    const std::uint64_t id = g.next_dir_handle++;
    DirHandle& handle = g.dirs[id];
    handle.cuts = g.cuts;
    handle.ino = ino;
    list(handle);
    fi->fh = id;
    fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, Ino, size_t size, off_t offset, fuse_file_info* fi) {
    DirHandle* handle = dir_of(fi);
    if (!handle || !live_node(handle->ino)) return (void)fuse_reply_err(req, EIO);
    if (offset == 0) list(*handle);  // a rewind lists again
    std::string buffer(size, '\0');
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(offset); i < handle->entries.size(); ++i) {
        const auto& [name, ino] = handle->entries[i];
        struct stat st {};
        if (const Node* n = live_node(ino)) fill_stat(ino, *n, &st);
        else continue;  // removed since the listing
        const std::size_t need =
            fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_releasedir(fuse_req_t req, Ino, fuse_file_info* fi) {
    g.dirs.erase(fi->fh);
    fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, Ino, int, fuse_file_info* fi) {
    DirHandle* handle = dir_of(fi);
    if (!handle) return (void)fuse_reply_err(req, EIO);
    sync_folder(handle->ino);
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, Ino) {
    struct statvfs st {};
    st.f_bsize = st.f_frsize = kPage;
    st.f_blocks = st.f_bfree = st.f_bavail = 1u << 22;  // 16 GiB
    st.f_files = st.f_ffree = 1u << 20;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, Ino ino, const char* name, const char* value, size_t size, int) {
    if (std::strcmp(name, "user.powercut.syncfs") == 0) {
        if (!g.failing_sync.empty()) return (void)fuse_reply_err(req, EIO);  // the disk fails a write-back
        sync_everything();
        return (void)fuse_reply_err(req, 0);
    }
    if (ino != kRoot) return (void)fuse_reply_err(req, ENOTSUP);
    if (std::strcmp(name, "user.powercut.save") == 0) {
        g_saved = g;
    } else if (std::strcmp(name, "user.powercut.restore") == 0) {
        // Inode numbers stay fresh: the kernel may still know those made since.
        const std::uint64_t cuts = g.cuts + 1;
        const Ino next = std::max(g.next, g_saved.next);
        g = g_saved;
        g.cuts = cuts;
        g.next = next;
        g.dirs.clear();
    } else if (std::strcmp(name, "user.powercut.fail-sync") == 0) {
        g.failing_sync.assign(value, size);
    } else if (std::strcmp(name, "user.powercut.cut") == 0) {
        cut(std::stoull(std::string(value, size)));
    } else {
        return (void)fuse_reply_err(req, ENOTSUP);
    }
    fuse_reply_err(req, 0);
}

void reply_text(fuse_req_t req, const std::string& text, size_t size) {
    if (size == 0) return (void)fuse_reply_xattr(req, text.size());
    if (size < text.size()) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, text.data(), text.size());
}

void op_getxattr(fuse_req_t req, Ino ino, const char* name, size_t size) {
    if (std::strcmp(name, "user.powercut.disk") == 0) return reply_text(req, "1", size);
    if (ino == kRoot && std::strcmp(name, "user.powercut.last") == 0) return reply_text(req, g.last, size);
    fuse_reply_err(req, ENODATA);
}

// The request header's opcodes this file system looks at before libfuse does.
constexpr std::uint32_t kOpCreate = 35;
constexpr std::uint32_t kOpTmpfile = 51;

}  // namespace

int main(int argc, char** argv) {
    Node root;
    root.meta.mode = S_IFDIR | 0755;
    root.mtime = now();
    root.links = 1;
    g.live[kRoot] = root;
    g.disk[kRoot] = {root.meta, {}, {}, root.mtime};

    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.statfs = op_statfs;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.create = op_create;

    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    fuse_cmdline_opts options{};
    if (fuse_parse_cmdline(&args, &options) != 0 || !options.mountpoint) {
        std::fprintf(stderr, "usage: tolvan-powercut-fs MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!session) return 1;
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, options.mountpoint) == 0) {
            // libfuse knows no O_TMPFILE: its request, shaped as a creation's,
            // goes to op_create under a name no folder entry can have.
            fuse_buf buffer{};
            status = 0;
            while (!fuse_session_exited(session)) {
                const int got = fuse_session_receive_buf(session, &buffer);
                if (got == -EINTR) continue;
                if (got <= 0) {
                    status = got < 0 ? 1 : 0;
                    break;
                }
                if (!(buffer.flags & FUSE_BUF_IS_FD) && static_cast<std::size_t>(got) >= 8) {
                    std::uint32_t opcode = 0;
                    std::memcpy(&opcode, static_cast<char*>(buffer.mem) + 4, sizeof opcode);
                    if (opcode == kOpTmpfile) std::memcpy(static_cast<char*>(buffer.mem) + 4, &kOpCreate, 4);
                }
                fuse_session_process_buf(session, &buffer);
            }
            std::free(buffer.mem);
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    std::free(options.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}
