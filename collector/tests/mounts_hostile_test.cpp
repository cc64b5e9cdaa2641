// Mounted partitions on a hostile host, each case in a child process of its
// own: FUSE mounts whose server never answers (in a private mount
// namespace, so nothing of them outlives the child), and a thread limit
// that leaves no worker for statfs. Kept apart from mounts_test: a child
// forked from a process whose collector has live workers would not have
// them.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "harness.h"

namespace {

// Runs body in a child; its exit status (0 = every check passed).
int inChild(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long msSince(std::chrono::steady_clock::time_point start) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// Eight FUSE mounts that never answer: /dev/fuse is opened and mounted, and
// nothing ever reads the requests, so statfs waits for good (the kernel
// waits for the server's first answer). One deadline for the pass, values
// of the other mount on time, the next pass without waiting; then the
// connections are closed, the waiting calls fail and the mounts may be
// asked again.
TEST(HostileMounts, EightFuseMountsThatNeverAnswerCostOneDeadline) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount in a private mount namespace";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse";
    FixtureRoot root;
    minimalKernel(root);
    int status = inChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        const int timeout = 500;
        procsiftSetStatfsTimeout(timeout);
        std::string table = "tmpfs " + root.path() + " tmpfs rw 0 0\n";
        int fds[8];
        for (int i = 0; i < 8; ++i) {
            std::string dir = root.path() + "/fuse" + std::to_string(i);
            fs::create_directories(dir);
            fds[i] = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            std::string options = "fd=" + std::to_string(fds[i]) + ",rootmode=40000,user_id=0,group_id=0";
            if (fds[i] < 0 ||
                mount("silent", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                return 11;
            table += "silent " + dir + " fuse rw 0 0\n";
        }
        root.put("etc/mtab", table);
        int failed = 0;
        {
            Collector c(root);
            c.wantAll();
            for (int pass = 0; pass < 2; ++pass) {
                auto start = std::chrono::steady_clock::now();
                std::map<std::string, std::string> r = c.resultMap();
                long ms = msSince(start);
                if (ms >= (pass == 0 ? 3 * timeout : timeout / 2)) {
                    fprintf(stderr, "pass %d took %ld ms\n", pass, ms);
                    failed |= 1;
                }
                if (r.count("C10102_" + root.path()) != 1 || r["C10012"] != "100")
                    failed |= 2;
                for (int i = 0; i < 8; ++i)
                    if (r.count("C10102_" + root.path() + "/fuse" + std::to_string(i)) != 0)
                        failed |= 4;
            }
            for (int i = 0; i < 8; ++i) {
                std::string dir = root.path() + "/fuse" + std::to_string(i);
                if (!mountIsHung(dir))
                    failed |= 8;
                umount2(dir.c_str(), MNT_DETACH);
                close(fds[i]); // aborts the connection: the waiting statfs fails
            }
            for (int k = 0; k < 500; ++k) {
                bool any = false;
                for (int i = 0; i < 8; ++i)
                    any = any || mountIsHung(root.path() + "/fuse" + std::to_string(i));
                if (!any)
                    break;
                usleep(10000);
            }
            for (int i = 0; i < 8; ++i)
                if (mountIsHung(root.path() + "/fuse" + std::to_string(i)))
                    failed |= 16;
        }
        return failed;
    });
    EXPECT_EQ(status, 0) << "bits: 1 too slow, 2 other values missing, 4 a hung mount gave values, 8 not "
                            "marked, 16 still marked after the connection closed; 10/11 set-up failed";
}

// Two mount points alike in their first 1250 bytes, all blanks: the
// kernel's mount table lists each blank as four bytes, so each line passes
// 5 KB. Both are read from the kernel's own table of a private mount
// namespace, named by their paths and sampled by real statfs calls (tmpfs
// sizes of 1 and 2 MB tell them apart).
TEST(HostileMounts, MountPointsLongerThanALineBufferInTheKernelsTable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount in a private mount namespace";
    FixtureRoot root;
    minimalKernel(root);
    int status = inChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        std::string base = root.path() + "/m";
        for (int i = 0; i < 5; ++i)
            base += "/" + std::string(250, ' ');
        const std::string dirs[2] = {base + "/A", base + "/B"};
        for (int i = 0; i < 2; ++i) {
            fs::create_directories(dirs[i]);
            std::string size = "size=" + std::to_string(i + 1) + "m";
            if (mount("tmpfs", dirs[i].c_str(), "tmpfs", 0, size.c_str()) != 0)
                return 11;
        }
        fs::create_symlink("/proc/self/mounts", root.path() + "/etc/mtab");
        HashTable *variables = tableCreate(), *filters = tableCreate(), *tree = tableCreate();
        procsiftSetRoot(root.path().c_str());
        DC_CollectionStartup(variables, filters, tree);
        int32_t n = 0;
        char **records = DC_CollectionGetTree(&n);
        int failed = 0, nodes = 0;
        for (int32_t i = 0; i < n; ++i) {
            const char *id = records[i] + strlen(records[i]) + 1;
            const char *name = id + strlen(id) + 1;
            for (const std::string &dir : dirs)
                if (std::string(id) == "10101_" + dir && std::string(name) == "tmpfs")
                    ++nodes;
            tablePut(filters, id, 1);
            free(records[i]);
        }
        free(records);
        if (nodes != 2)
            failed |= 1;
        char **r = DC_CollectionGetResults(&n);
        std::map<std::string, std::string> got;
        for (int32_t i = 0; i < n; ++i)
            got[r[i]] = r[i] + strlen(r[i]) + 1;
        if (got["C10104_" + dirs[0]] != "1048576" || got["C10104_" + dirs[1]] != "2097152")
            failed |= 2;
        DC_CollectionShutdown();
        tableDelete(variables);
        tableDelete(filters);
        tableDelete(tree);
        return failed;
    });
    EXPECT_EQ(status, 0) << "bits: 1 not two nodes named by their paths, 2 not the two sizes; 10-11 set-up "
                            "failed; above 128: ended by a signal";
}

// The thread limit reached (RLIMIT_NPROC): no worker can start, so the
// mounts give nothing and the pass does not wait for them; every other
// collector of the pass, the swap areas after the mounts included, is there,
// the tree is built on the caller's thread, and shutdown is clean.
TEST(HostileMounts, NoWorkerThreadMountsUnavailableCleanEnd) {
    FixtureRoot root;
    minimalKernel(root);
    root.put("etc/mtab", "/dev/sda1 / ext4 rw 0 0\n");
    root.put("proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n/dev/sdb1 partition 2048 512 -2\n");
    // Read by the child after it gives up root (the limit does not hold for
    // root): from the fixture root as its working directory.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    int status = inChild([&] {
        if (chdir(root.path().c_str()) != 0)
            return 10;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return 11;
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return 12;
        procsiftSetStatfsTimeout(5000);
        HashTable *variables = tableCreate(), *filters = tableCreate(), *tree = tableCreate();
        procsiftSetRoot(".");
        DC_CollectionStartup(variables, filters, tree);
        int32_t n = 0;
        char **records = DC_CollectionGetTree(&n);
        int failed = n > 0 ? 0 : 1;
        for (int32_t i = 0; i < n; ++i) {
            tablePut(filters, records[i] + strlen(records[i]) + 1, 1);
            free(records[i]);
        }
        free(records);
        for (int pass = 0; pass < 2; ++pass) {
            auto start = std::chrono::steady_clock::now();
            char **r = DC_CollectionGetResults(&n);
            if (msSince(start) > 1000)
                failed |= 2;
            std::map<std::string, std::string> got;
            for (int32_t i = 0; i < n; ++i)
                got[r[i]] = r[i] + strlen(r[i]) + 1;
            if (got.count("C10102_/") != 0)
                failed |= 4;
            if (got["C10152_/dev/sdb1"] != "2048" || got["C10012"] != "100")
                failed |= 8;
        }
        DC_CollectionShutdown();
        tableDelete(variables);
        tableDelete(filters);
        tableDelete(tree);
        return failed;
    });
    EXPECT_EQ(status, 0) << "bits: 1 no tree, 2 the pass waited, 4 mount values without a worker, 8 other "
                            "values missing; 10-12 set-up failed; above 128: ended by a signal";
}

} // namespace
