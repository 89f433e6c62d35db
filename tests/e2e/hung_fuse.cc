// A file system server that answers the kernel's start and then no request, as the server of a network
// mount that hangs: whatever asks it for anything waits until this process dies. Killing it leaves a
// mount that fails every request until it is unmounted.
//
//   tg_hung_fuse MOUNTPOINT
#define FUSE_USE_VERSION 35

#include <cstdio>

#include <fuse_lowlevel.h>

namespace
{

// Each takes a request and keeps it unanswered.
void lookup(fuse_req_t, fuse_ino_t, char const*) {}

void getattr(fuse_req_t, fuse_ino_t, fuse_file_info*) {}

void open(fuse_req_t, fuse_ino_t, fuse_file_info*) {}

void statfs(fuse_req_t, fuse_ino_t) {}

void access(fuse_req_t, fuse_ino_t, int) {}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: tg_hung_fuse MOUNTPOINT\n");
        return 2;
    }
    fuse_lowlevel_ops ops{};
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.open = open;
    ops.opendir = open;
    ops.statfs = statfs;
    ops.access = access;
    char name[] = "tg_hung_fuse";
    char* args[] = {name};
    fuse_args options = FUSE_ARGS_INIT(1, args);
    fuse_session* session = fuse_session_new(&options, &ops, sizeof ops, nullptr);
    if (session == nullptr || fuse_session_mount(session, argv[1]) != 0)
    {
        std::fprintf(stderr, "tg_hung_fuse: can't mount %s\n", argv[1]);
        return 1;
    }
    return fuse_session_loop(session) == 0 ? 0 : 1;
}
