// Disk counters, from whichever statistics the kernel offers: a "disk_io:"
// line in /proc/stat (2.4), five "disk" lines in /proc/stat (2.2), or
// /proc/diskstats (2.6 on).
#include <cstdio>
#include <string>

#include "procsift_internal.h"

namespace {

// Old-kernel disks, in tree and results order: rio, rblk, wio, wblk, all.
const CatalogueNode kOldCounters[] = {
    {"C10023", "Read IO Operations", "Read operations count"},
    {"C10024", "Read Blocks", "Read block count"},
    {"C10025", "Write IO Operations", "Write operations count"},
    {"C10026", "Write Blocks", "Write block count"},
    {"C10022", "No Info", "No Info count"},
};

// A macro rather than a constant, so that a row can extend the text by literal concatenation:
// "Reads Merged" adds a full stop, "Writes Merged" does not.
#define MERGED_TEXT                                                                                \
    "Reads and writes which are adjacent to each other may be merged for efficiency. Thus two 4K " \
    "reads may become one 8K read before it is ultimately handed to the disk, and so it will be "  \
    "counted (and quueued) as only one I/O. This field lets you know how often this was done"

// One row per statistic of a /proc/diskstats line, in column order.
const CatalogueNode kNewCounters[] = {
    {"C20001", "Reads Issued", "The total number of reads completed succesfully"},
    {"C20002", "Reads Merged", MERGED_TEXT "."},
    {"C20003", "Sectors Read", "The total number of sectors read succesfully"},
    {"C20004", "Read Time", "The total number of milliseconds spent by all reads"},
    {"C20005", "Writes Issued", "The total number of writes completed succesfully"},
    {"C20006", "Writes Merged", MERGED_TEXT},
    {"C20007", "Sectors Written", "The total number of sectors written succesfully"},
    {"C20008", "Write Time", "The total number of milliseconds spent by all writes"},
    {"C20009", "I/Os in Progress", "The current number of IO operations currently in progress"},
    {"C20010", "IO Time", "This is increased while the number of IOs in progress is 0"},
    {"C20011", "IO Weighted Time",
     "This field is incremented at each I/O start, I/O completion, I/O merge, or read of these "
     "stats by the number of I/Os in progress times the number of milliseconds spent doing I/O "
     "since the last update of this field. This can provide an easy measure of both I/O "
     "completion time and the backlog that may be accumulating"},
};
// Has to equal the number of rows in kNewCounters: it sizes the arrays of NewDisk and bounds the
// loop that indexes those rows.
const int kNewStats = 11;

// One disk of the old sources. Values: rio, rblk, wio, wblk, all.
struct OldDisk {
    // value and present use the row order of kOldCounters, so one index selects both the number
    // and its id. present tells a counter that was not given from one that is 0.
    uint64_t major = 0, index = 0;
    uint64_t value[5] = {};
    bool present[5] = {};
};

enum class Source { DiskIo, DiskLines, DiskStats };

// A "disk_io:" line wins at once, and line then holds what follows its 8-character key; otherwise
// line is left untouched. A "disk " line is only remembered, since a "disk_io:" line may still
// follow. With neither, the choice falls to /proc/diskstats.
Source chooseSource(std::string_view text, std::string_view &line) {
    std::string_view rest = text, l;
    bool diskLines = false;
    while (nextLine(rest, l)) {
        if (startsWith(l, "disk_io:")) {
            line = l.substr(8);
            return Source::DiskIo;
        }
        // The blank after the key matters: without it "disk_rio" and the like would match as well.
        if (startsWith(l, "disk "))
            diskLines = true;
    }
    return diskLines ? Source::DiskLines : Source::DiskStats;
}

// Disk letters as the kernel names them: a..z, then aa, ab, ...
std::string diskLetters(int k) {
    // Counts from 1 and has no zero digit, hence the n - 1. For k = 27 the first round gives 'a'
    // (26 % 26 = 0) and leaves n = 1, which gives another 'a': "aa". k = 28 gives "ab", and k = 0
    // an empty string.
    std::string letters;
    for (int n = k; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), char('a' + (n - 1) % 26));
    return letters;
}

// Skips blanks, then consumes c only if it comes next; on failure the blanks are gone but the
// other character stays.
bool expect(std::string_view &text, char c) {
    while (!text.empty() && isBlank(text[0]))
        text.remove_prefix(1);
    if (text.empty() || text[0] != c)
        return false;
    text.remove_prefix(1);
    return true;
}

// One "(major,index):(all,rio,rblk,wio,wblk)" entry.
bool readDiskIoEntry(std::string_view &text, OldDisk &d) {
    // The checks run left to right and stop at the first mismatch, so a false return can leave
    // text partly consumed and d.major or d.index already set.
    uint64_t all, rio, rblk, wio, wblk;
    if (!expect(text, '(') || !readU64(text, d.major) || !expect(text, ',') || !readU64(text, d.index) ||
        !expect(text, ')') || !expect(text, ':') || !expect(text, '(') || !readU64(text, all) ||
        !expect(text, ',') || !readU64(text, rio) || !expect(text, ',') || !readU64(text, rblk) ||
        !expect(text, ',') || !readU64(text, wio) || !expect(text, ',') || !readU64(text, wblk) ||
        !expect(text, ')'))
        return false;
    // The line gives the total first, but the slots keep it last: "(8,0):(5,3,24,2,16)" becomes
    // {3, 24, 2, 16, 5}.
    uint64_t values[5] = {rio, rblk, wio, wblk, all};
    for (int i = 0; i < 5; ++i) {
        d.value[i] = values[i];
        d.present[i] = true;
    }
    return true;
}

// k is the disk's position from 1 and ends every id: disk 1 has node "100211" and its first
// counter is "C100231". addDiskResults has to build the same ids, or values would not match the
// tree.
void addDisk(const char *parent, const OldDisk &d, int k) {
    char node[32], name[32], id[32];
    snprintf(node, sizeof node, "%s%d", "10021", k);
    snprintf(name, sizeof name, "Disk %d", k);
    std::string letters = diskLetters(k);
    std::string description;
    char numbers[64];
    snprintf(numbers, sizeof numbers, " (%llu,%llu)", (unsigned long long)d.major, (unsigned long long)d.index);
    // The letter comes from the position k, not from the index: the second entry with numbers
    // (8,0) becomes "/dev/sdb (8,0)". Disks from the "disk" lines keep major 0 and so show the
    // bare letters.
    if (d.major == 8)
        description = "/dev/sd" + letters + numbers;
    else if (d.major == 3)
        description = "/dev/hd" + letters + numbers;
    else
        description = letters;
    addToTreeArray(parent, node, name, description.c_str(), "");
    for (const CatalogueNode &c : kOldCounters) {
        snprintf(id, sizeof id, "%s%d", c.id, k);
        addToTreeArray(node, id, c.name, c.description, "");
    }
}

// With needNode, nothing is reported unless the disk's own node is wanted too; walkDiskIo asks for
// this, walkDiskLines does not.
void addDiskResults(const OldDisk &d, int k, bool needNode) {
    char id[32];
    if (needNode) {
        snprintf(id, sizeof id, "%s%d", "10021", k);
        if (!wanted(id))
            return;
    }
    for (int i = 0; i < 5; ++i) {
        snprintf(id, sizeof id, "%s%d", kOldCounters[i].id, k);
        // Testing present keeps a counter the kernel did not give from being reported as 0.
        if (d.present[i] && wanted(id))
            addCounter64(d.value[i], id);
    }
}

// Source 1: every entry of the disk_io line, in order.
void walkDiskIo(std::string_view line, bool tree, const char *parent) {
    // Disks are numbered by position in the line, and the walk ends at the first entry that does
    // not parse, usually the end of the line.
    int k = 0;
    OldDisk d;
    while (readDiskIoEntry(line, d)) {
        ++k;
        if (tree)
            addDisk(parent, d, k);
        else
            addDiskResults(d, k, true);
        d = OldDisk();
    }
}

// Source 2: four disks, the j-th number of each line belongs to disk j.
void walkDiskLines(std::string_view text, bool tree, const char *parent) {
    // Listed in slot order, so that i indexes value directly. The trailing blanks keep "disk "
    // from matching the longer keys.
    static const char *const keys[5] = {"disk_rio ", "disk_rblk ", "disk_wio ", "disk_wblk ", "disk "};
    OldDisk disks[4];
    std::string_view rest = text, line;
    while (nextLine(rest, line)) {
        for (int i = 0; i < 5; ++i) {
            if (!startsWith(line, keys[i]))
                continue;
            std::string_view numbers = line.substr(std::string_view(keys[i]).size());
            // "disk_rio 5 7" sets read operations 5 for the first disk and 7 for the second; the
            // others stay absent.
            for (int j = 0; j < 4 && readU64(numbers, disks[j].value[i]); ++j)
                disks[j].present[i] = true;
        }
    }
    // The tree gets all four disks even when the lines gave no number for some of them; the
    // results leave absent counters out.
    for (int j = 0; j < 4; ++j) {
        if (tree)
            addDisk(parent, disks[j], j + 1);
        else
            addDiskResults(disks[j], j + 1, false);
    }
}

// name does not own its characters, so a NewDisk is usable only as long as the text it was parsed
// from.
struct NewDisk {
    uint64_t major = 0, minor = 0;
    std::string_view name;
    uint64_t stat[kNewStats] = {};
    bool present[kNewStats] = {};
};

// One /proc/diskstats line: major, minor, name and up to eleven statistics
// (later kernels add columns, which are ignored). Partitions of 2.6.0 to
// 2.6.24 give only four: reads, sectors read, writes, sectors written.
bool parseDiskstatsLine(std::string_view line, NewDisk &d) {
    if (!readU64(line, d.major) || !readU64(line, d.minor))
        return false;
    d.name = readWord(line);
    if (d.name.empty())
        return false;
    // Collected first and placed afterwards, because only the count tells which columns the
    // numbers belong to.
    uint64_t values[kNewStats];
    int count = 0;
    while (count < kNewStats && readU64(line, values[count]))
        ++count;
    // "3 1 hda1 10 80 4 32" puts 10, 80, 4 and 32 into columns 0, 2, 4 and 6; merges, times and
    // the rest stay absent.
    if (count == 4) {
        static const int columns[4] = {0, 2, 4, 6};
        for (int i = 0; i < 4; ++i) {
            d.stat[columns[i]] = values[i];
            d.present[columns[i]] = true;
        }
        return true;
    }
    // Any other count fills the columns from the left, and those beyond it stay absent.
    for (int i = 0; i < count; ++i) {
        d.stat[i] = values[i];
        d.present[i] = true;
    }
    return true;
}

} // namespace

// Works on whatever loadedText() holds, so the diskstats text must be loaded before the call. The
// static strings keep their storage from one line and call to the next, which also means that
// calls must not overlap.
void parseDiskstats(bool tree, const char *parent) {
    static std::string node, id, name;
    std::string_view rest = loadedText(), line;
    while (nextLine(rest, line)) {
        NewDisk d;
        if (!parseDiskstatsLine(line, d))
            continue;
        if (tree) {
            // Ids here are built from the device name, not the position, so they do not change
            // when the lines come in another order.
            joinId(node, "20000", d.name);
            char numbers[64];
            snprintf(numbers, sizeof numbers, " (%llu,%llu)", (unsigned long long)d.major,
                     (unsigned long long)d.minor);
            nameText(name, d.name);
            name.append(numbers);
            addToTreeArray(parent, node.c_str(), name.c_str(), "Disk Usage Counters", "");
            for (const CatalogueNode &c : kNewCounters)
                addToTreeArray(node.c_str(), joinId(id, c.id, d.name), c.name, c.description, "");
        } else {
            for (int i = 0; i < kNewStats; ++i) {
                // joinId leaves the id in the static string, which the next line passes on; a
                // value's slot number is also its row in kNewCounters.
                if (d.present[i] && wanted(joinId(id, kNewCounters[i].id, d.name)))
                    addCounter64(d.stat[i], id.c_str());
            }
        }
    }
}

namespace {

void walkDiskstats(bool tree, const char *parent) {
    // The read has to come first, since parseDiskstats fetches the loaded text itself; if it
    // fails, no disks are added.
    if (readDiskStats())
        parseDiskstats(tree, parent);
}

// Serves both the tree and the results, so both choose the source by the same rule and number
// disks alike. Nothing here reads /proc/stat: its text has to be loaded already.
void walkDisks(bool tree, const char *parent) {
    std::string_view diskIo;
    std::string_view text = loadedText();
    switch (chooseSource(text, diskIo)) {
    case Source::DiskIo:
        walkDiskIo(diskIo, tree, parent);
        break;
    case Source::DiskLines:
        walkDiskLines(text, tree, parent);
        break;
    case Source::DiskStats:
        walkDiskstats(tree, parent);
        break;
    }
}

} // namespace

void getDiskStatsInfoTree(const char *parent) {
    // The "Disks" node is added before the walk, which hangs each disk under it.
    addToTreeArray(parent, "10020", "Disks", "System disk usage counters", "");
    walkDisks(true, "10020");
}

void getDiskStatsInfoResults() {
    // When the "Disks" node is not wanted, no disk counter is reported, even one that is wanted by
    // its own id.
    if (!wanted("10020"))
        return;
    // The parent may be null because it is used only when building the tree.
    walkDisks(false, nullptr);
}
