// The mapping of catalogue counters to metric families: names, units,
// types, labels, and the escaping and value forms of the text exposition.
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "messages.h"
#include "qxprom_internal.h"

namespace qxprom {
namespace {

const Kind G = Kind::gauge, C = Kind::counter;
const Scale none = Scale::none, kib = Scale::kibibytes, ms = Scale::milliseconds, sum = Scale::sumOfDeltas;

// One row per catalogue counter; README.md shows the same table. A new
// counter needs one row here (and one there); a counter without a row is
// not exported.
const Family table[] = {
    // Kernel and System: the whole machine's CPU (group 10015)
    {"C11020", "cadmeter_cpu_total_usage_percent", G, none, Labels::none},
    {"C10016", "cadmeter_cpu_total_user_percent", G, none, Labels::none},
    {"C10018", "cadmeter_cpu_total_system_percent", G, none, Labels::none},
    {"C10017", "cadmeter_cpu_total_nice_percent", G, none, Labels::none},
    {"C10019", "cadmeter_cpu_total_idle_percent", G, none, Labels::none},
    {"C12320", "cadmeter_cpu_total_io_wait_percent", G, none, Labels::none},
    {"C12321", "cadmeter_cpu_total_hard_interrupt_percent", G, none, Labels::none},
    {"C12322", "cadmeter_cpu_total_soft_interrupts_percent", G, none, Labels::none},
    {"C30016", "cadmeter_cpu_total_steal_percent", G, none, Labels::none},
    {"C30017", "cadmeter_cpu_total_guest_percent", G, none, Labels::none},
    // Each processor (groups 10000_i)
    {"C11021", "cadmeter_cpu_usage_percent", G, none, Labels::cpu},
    {"C10001", "cadmeter_cpu_user_percent", G, none, Labels::cpu},
    {"C10003", "cadmeter_cpu_system_percent", G, none, Labels::cpu},
    {"C10002", "cadmeter_cpu_nice_percent", G, none, Labels::cpu},
    {"C10004", "cadmeter_cpu_idle_percent", G, none, Labels::cpu},
    {"C12305", "cadmeter_cpu_io_wait_percent", G, none, Labels::cpu},
    {"C12306", "cadmeter_cpu_hard_interrupt_percent", G, none, Labels::cpu},
    {"C12307", "cadmeter_cpu_soft_interrupts_percent", G, none, Labels::cpu},
    {"C30001", "cadmeter_cpu_steal_percent", G, none, Labels::cpu},
    {"C30002", "cadmeter_cpu_guest_percent", G, none, Labels::cpu},
    // System (group 10005): the collector reports counts since its last
    // sample; summed, they are running totals
    {"C10008", "cadmeter_system_pages_in_total", C, sum, Labels::none},
    {"C10009", "cadmeter_system_pages_out_total", C, sum, Labels::none},
    {"C10007", "cadmeter_system_swap_pages_in_total", C, sum, Labels::none},
    {"C10006", "cadmeter_system_swap_pages_out_total", C, sum, Labels::none},
    {"C10010", "cadmeter_system_interrupts_total", C, sum, Labels::none},
    {"C10011", "cadmeter_system_context_switches_total", C, sum, Labels::none},
    {"C10012", "cadmeter_system_boot_time_seconds", G, none, Labels::none},
    {"C10013", "cadmeter_system_process_forks_total", C, none, Labels::none},
    {"C11022", "cadmeter_system_processes", G, none, Labels::none},
    {"C30010", "cadmeter_system_load_average_1m", G, none, Labels::none},
    {"C30011", "cadmeter_system_load_average_5m", G, none, Labels::none},
    {"C30012", "cadmeter_system_load_average_15m", G, none, Labels::none},
    {"C30013", "cadmeter_system_running_tasks", G, none, Labels::none},
    {"C30014", "cadmeter_system_blocked_tasks", G, none, Labels::none},
    // Disks (10021k from /proc/stat, 20000_D from /proc/diskstats)
    {"C10023", "cadmeter_disk_read_io_operations_total", C, none, Labels::disk},
    {"C10024", "cadmeter_disk_read_blocks_total", C, none, Labels::disk},
    {"C10025", "cadmeter_disk_write_io_operations_total", C, none, Labels::disk},
    {"C10026", "cadmeter_disk_write_blocks_total", C, none, Labels::disk},
    {"C10022", "cadmeter_disk_io_operations_total", C, none, Labels::disk},
    {"C20001", "cadmeter_disk_reads_issued_total", C, none, Labels::disk},
    {"C20002", "cadmeter_disk_reads_merged_total", C, none, Labels::disk},
    {"C20003", "cadmeter_disk_sectors_read_total", C, none, Labels::disk},
    {"C20004", "cadmeter_disk_read_time_seconds_total", C, ms, Labels::disk},
    {"C20005", "cadmeter_disk_writes_issued_total", C, none, Labels::disk},
    {"C20006", "cadmeter_disk_writes_merged_total", C, none, Labels::disk},
    {"C20007", "cadmeter_disk_sectors_written_total", C, none, Labels::disk},
    {"C20008", "cadmeter_disk_write_time_seconds_total", C, ms, Labels::disk},
    {"C20009", "cadmeter_disk_ios_in_progress", G, none, Labels::disk},
    {"C20010", "cadmeter_disk_io_time_seconds_total", C, ms, Labels::disk},
    {"C20011", "cadmeter_disk_io_weighted_time_seconds_total", C, ms, Labels::disk},
    // Memory (10130)
    {"C10038", "cadmeter_memory_usage_percent", G, none, Labels::none},
    {"C10039", "cadmeter_memory_swap_usage_percent", G, none, Labels::none},
    {"C10030", "cadmeter_memory_total_bytes", G, kib, Labels::none},
    {"C10031", "cadmeter_memory_free_bytes", G, kib, Labels::none},
    {"C10032", "cadmeter_memory_used_bytes", G, kib, Labels::none},
    {"C10035", "cadmeter_memory_swap_total_bytes", G, kib, Labels::none},
    {"C10036", "cadmeter_memory_swap_free_bytes", G, kib, Labels::none},
    {"C10037", "cadmeter_memory_swap_used_bytes", G, kib, Labels::none},
    {"C10034", "cadmeter_memory_cache_bytes", G, kib, Labels::none},
    {"C10033", "cadmeter_memory_buffer_bytes", G, kib, Labels::none},
    {"C30030", "cadmeter_memory_available_bytes", G, kib, Labels::none},
    {"C30031", "cadmeter_memory_available_percent", G, none, Labels::none},
    // Swap Partitions (10151_F)
    {"C10155", "cadmeter_swap_used_percent", G, none, Labels::swap},
    {"C10156", "cadmeter_swap_free_percent", G, none, Labels::swap},
    {"C10152", "cadmeter_swap_size_bytes", G, kib, Labels::swap},
    {"C10153", "cadmeter_swap_used_bytes", G, kib, Labels::swap},
    {"C10154", "cadmeter_swap_free_bytes", G, kib, Labels::swap},
    // Mounted Partitions (10101_dir); sizes are bytes already, and the
    // optimal block size is statfs's bsize in bytes whatever its unit text
    {"C10102", "cadmeter_mount_usage_percent", G, none, Labels::mountpoint},
    {"C10103", "cadmeter_mount_free_percent", G, none, Labels::mountpoint},
    {"C10104", "cadmeter_mount_total_space_bytes", G, none, Labels::mountpoint},
    {"C10105", "cadmeter_mount_free_space_bytes", G, none, Labels::mountpoint},
    {"C10106", "cadmeter_mount_available_space_bytes", G, none, Labels::mountpoint},
    {"C10107", "cadmeter_mount_used_space_bytes", G, none, Labels::mountpoint},
    {"C10108", "cadmeter_mount_total_blocks", G, none, Labels::mountpoint},
    {"C10111", "cadmeter_mount_used_blocks", G, none, Labels::mountpoint},
    {"C10109", "cadmeter_mount_free_blocks", G, none, Labels::mountpoint},
    {"C10110", "cadmeter_mount_available_blocks", G, none, Labels::mountpoint},
    {"C10112", "cadmeter_mount_optimal_block_size_bytes", G, none, Labels::mountpoint},
    {"C10113", "cadmeter_mount_total_file_nodes", G, none, Labels::mountpoint},
    {"C10115", "cadmeter_mount_used_file_nodes", G, none, Labels::mountpoint},
    {"C10114", "cadmeter_mount_free_file_nodes", G, none, Labels::mountpoint},
    {"C10116", "cadmeter_mount_maximum_filename_length", G, none, Labels::mountpoint},
    // Processes (10040_N)
    {"C10042", "cadmeter_process_total_cpu_usage_percent", G, none, Labels::process},
    {"C10043", "cadmeter_process_cpu_usage_percent", G, none, Labels::process},
    {"C10044", "cadmeter_process_cpu_user_mode_usage_percent", G, none, Labels::process},
    {"C10045", "cadmeter_process_cpu_kernel_mode_usage_percent", G, none, Labels::process},
    {"C10046", "cadmeter_process_children_cpu_usage_percent", G, none, Labels::process},
    {"C10047", "cadmeter_process_children_cpu_user_mode_usage_percent", G, none, Labels::process},
    {"C10048", "cadmeter_process_children_cpu_kernel_mode_usage_percent", G, none, Labels::process},
    {"C30042", "cadmeter_process_cpu_seconds_total", C, ms, Labels::process},
    {"C10075", "cadmeter_process_memory_usage_percent", G, none, Labels::process},
    {"C10063", "cadmeter_process_virtual_image_bytes", G, kib, Labels::process},
    {"C10064", "cadmeter_process_resident_size_bytes", G, kib, Labels::process},
    {"C10070", "cadmeter_process_swapped_size_bytes", G, kib, Labels::process},
    {"C10065", "cadmeter_process_shared_memory_size_bytes", G, kib, Labels::process},
    {"C10066", "cadmeter_process_code_size_bytes", G, kib, Labels::process},
    {"C10067", "cadmeter_process_data_stack_size_bytes", G, kib, Labels::process},
    {"C10068", "cadmeter_process_shared_library_size_bytes", G, kib, Labels::process},
    {"C10069", "cadmeter_process_dirty_pages", G, none, Labels::process},
    {"C10073", "cadmeter_process_major_page_faults_total", C, none, Labels::process},
    {"C10072", "cadmeter_process_minor_page_faults_total", C, none, Labels::process},
    {"C10074", "cadmeter_process_children_major_page_faults_total", C, none, Labels::process},
    {"C10071", "cadmeter_process_children_minor_page_faults_total", C, none, Labels::process},
    {"C10061", "cadmeter_process_pages_swapped_total", C, none, Labels::process},
    {"C10062", "cadmeter_process_children_pages_swapped_total", C, none, Labels::process},
    {"C10056", "cadmeter_process_id", G, none, Labels::process},
    {"C10057", "cadmeter_process_parent_id", G, none, Labels::process},
    {"C10058", "cadmeter_process_processor", G, none, Labels::process},
    {"C30056", "cadmeter_process_threads", G, none, Labels::process},
    {"C30057", "cadmeter_process_start_time_seconds", G, ms, Labels::process},
    // Only sent when asked for by id: no tree node carries them
    {"C10049", "cadmeter_process_virtual_size_bytes", G, none, Labels::process},
    {"C10060", "cadmeter_process_resident_pages", G, none, Labels::process},
    // Network (10080_I)
    {"C10081", "cadmeter_network_received_bytes_total", C, none, Labels::interface},
    {"C10082", "cadmeter_network_received_packets_total", C, none, Labels::interface},
    {"C10083", "cadmeter_network_receive_errors_total", C, none, Labels::interface},
    {"C10084", "cadmeter_network_received_dropped_packets_total", C, none, Labels::interface},
    {"C10085", "cadmeter_network_received_overrun_errors_total", C, none, Labels::interface},
    {"C10086", "cadmeter_network_received_framing_errors_total", C, none, Labels::interface},
    {"C10087", "cadmeter_network_received_compressed_packets_total", C, none, Labels::interface},
    {"C10088", "cadmeter_network_received_multicasts_total", C, none, Labels::interface},
    {"C10089", "cadmeter_network_transmitted_bytes_total", C, none, Labels::interface},
    {"C10090", "cadmeter_network_transmitted_packets_total", C, none, Labels::interface},
    {"C10091", "cadmeter_network_transmit_errors_total", C, none, Labels::interface},
    {"C10092", "cadmeter_network_transmitted_dropped_packets_total", C, none, Labels::interface},
    // Named "Framing Errors Transmitted", but it is the transmit FIFO column
    {"C10093", "cadmeter_network_transmitted_fifo_errors_total", C, none, Labels::interface},
    {"C10094", "cadmeter_network_collisions_total", C, none, Labels::interface},
    {"C10095", "cadmeter_network_carrier_losses_total", C, none, Labels::interface},
    {"C10096", "cadmeter_network_transmitted_compressed_packets_total", C, none, Labels::interface},
};

const size_t baseLength = 6; // "C" and five digits

const std::unordered_map<std::string_view, int> &byCounter() {
    static const std::unordered_map<std::string_view, int> map = [] {
        std::unordered_map<std::string_view, int> m;
        for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
            m.emplace(table[i].counter, static_cast<int>(i));
        return m;
    }();
    return map;
}

const char *labelName(Labels l) {
    switch (l) {
    case Labels::cpu:
        return "cpu";
    case Labels::disk:
        return "disk";
    case Labels::mountpoint:
        return "mountpoint";
    case Labels::interface:
        return "interface";
    case Labels::swap:
        return "swap";
    case Labels::none:
    case Labels::process:
        break;
    }
    return nullptr;
}

// Length of the valid UTF-8 sequence at text[i], 0 when there is none
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8Length(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned lowest;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, lowest = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lowest = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lowest = 0x10000;
    else
        return 0;
    if (i + n > text.size())
        return 0;
    unsigned code = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (d & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

void appendEscaped(std::string &out, std::string_view text, bool quote) {
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            size_t n = utf8Length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
                ++i;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
            continue;
        }
        ++i;
    }
}

struct Number {
    std::string_view text;
    uint64_t whole = 0;
    bool integral = true; // no fraction, or only zeros after the point
    bool negative = false;
    // The value as a double (made only where a scale needs it).
    double value() const {
        double v = 0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        return v;
    }
};

// The collector writes "%lu" or "%lf" texts; anything else is refused.
bool readNumber(std::string_view text, Number *n) {
    n->text = text;
    size_t i = 0;
    if (i < text.size() && text[i] == '-')
        n->negative = true, ++i;
    size_t digits = i;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (n->whole > (UINT64_MAX - d) / 10)
            overflow = true;
        n->whole = n->whole * 10 + d;
    }
    if (i == digits)
        return false;
    if (i < text.size() && text[i] == '.') {
        size_t point = ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (text[i] != '0')
                n->integral = false;
        if (i == point)
            return false;
    }
    if (i != text.size())
        return false;
    if (overflow || n->negative)
        n->integral = false;
    return true;
}

void writeDouble(std::string &out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, r.ptr);
}

void writeUnsigned(std::string &out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, r.ptr);
}

} // namespace

const Family *families(size_t *count) {
    *count = sizeof table / sizeof table[0];
    return table;
}

int familyOf(std::string_view id, std::string_view *instance) {
    if (id.size() < baseLength)
        return -1;
    auto it = byCounter().find(id.substr(0, baseLength));
    if (it == byCounter().end())
        return -1;
    std::string_view rest = id.substr(baseLength);
    if (!rest.empty() && rest[0] == '_')
        rest.remove_prefix(1);
    *instance = rest;
    return it->second;
}

void appendLabelValue(std::string &out, std::string_view text) {
    appendEscaped(out, text, true);
}

void appendHelp(std::string &out, std::string_view text) {
    appendEscaped(out, text, false);
}

std::string seriesPrefix(const Family &family, std::string_view instance, std::string_view comm) {
    // Labels carry the kernel's names, not the collector's escaped texts.
    std::string name = qxc::undoNameEscapes(instance), command = qxc::undoNameEscapes(comm);
    instance = name;
    comm = command;
    std::string out = family.name;
    out += "{counter=\"";
    out += family.counter;
    out += '"';
    if (family.labels == Labels::process) {
        out += ",pid=\"";
        appendLabelValue(out, instance);
        out += "\",comm=\"";
        appendLabelValue(out, comm);
        out += '"';
    } else if (const char *label = labelName(family.labels)) {
        out += ',';
        out += label;
        out += "=\"";
        appendLabelValue(out, instance);
        out += '"';
    }
    out += "} ";
    return out;
}

bool convertValue(const Family &family, std::string_view text, uint64_t *total, std::string &out) {
    Number n;
    if (!readNumber(text, &n))
        return false;
    switch (family.scale) {
    case Scale::none:
        // "%lf" gives six decimals; the zeros at the end say nothing.
        if (text.find('.') != std::string_view::npos) {
            text.remove_suffix(text.size() - 1 - text.find_last_not_of('0'));
            if (text.back() == '.')
                text.remove_suffix(1);
        }
        out.assign(text.data(), text.size());
        return true;
    case Scale::kibibytes:
        if (n.integral && n.whole <= UINT64_MAX / 1024)
            writeUnsigned(out, n.whole * 1024);
        else
            writeDouble(out, n.value() * 1024);
        return true;
    case Scale::milliseconds:
        if (n.integral) {
            writeUnsigned(out, n.whole / 1000);
            char frac[5] = {'.', static_cast<char>('0' + n.whole / 100 % 10),
                            static_cast<char>('0' + n.whole / 10 % 10), static_cast<char>('0' + n.whole % 10),
                            0};
            out += frac;
        } else {
            writeDouble(out, n.value() / 1000);
        }
        return true;
    case Scale::sumOfDeltas:
        // A count since the last sample is never negative nor fractional.
        if (!n.integral)
            return false;
        *total += n.whole;
        writeUnsigned(out, *total);
        return true;
    }
    return false;
}

} // namespace qxprom
