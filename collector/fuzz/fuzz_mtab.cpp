// Mount tables in turn: the mounted partitions and their figures. Each text
// is written to the mount table of a folder of the target's own (under
// TMPDIR, removed at exit), read from there as the kernel's would be, and
// every statfs is answered at once.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"

namespace {

std::string root;

void removeRoot() {
    unlink((root + "/etc/mtab").c_str());
    rmdir((root + "/etc").c_str());
    rmdir(root.c_str());
}

int answerAll(const char *, struct statfs *out) {
    memset(out, 0, sizeof *out);
    out->f_blocks = 100;
    out->f_bfree = 50;
    out->f_bavail = 40;
    out->f_bsize = 4096;
    out->f_files = 10;
    out->f_ffree = 4;
    return 0;
}

bool makeRoot() {
    const char *tmp = getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/procsift-fuzz-mtab-XXXXXX";
    if (mkdtemp(&root[0]) == nullptr || mkdir((root + "/etc").c_str(), 0700) != 0)
        abort();
    atexit(removeRoot);
    procsiftSetStatfs(answerAll);
    return true;
}

void writeTable(std::string_view text) {
    FILE *f = fopen((root + "/etc/mtab").c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCollector collector;
    static bool once = makeRoot();
    (void)once;
    procsiftSetRoot(root.c_str());
    std::vector<std::string_view> texts = fuzzTexts(data, size);
    for (std::string_view text : texts) {
        writeTable(text);
        getMountResults();
        fuzzCheckResults();
        getMountTree("");
        fuzzWantTree();
    }
    getMountResults();
    fuzzCheckResults();
    return 0;
}
