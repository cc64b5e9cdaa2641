// The mapping of catalogue counters to metric families: names, units,
// types, labels, and the escaping and value forms of the text exposition.
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "messages.h"
#include "qxprom_internal.h"
#include "settings.h"

namespace qxprom {
namespace {

// Short names that keep each table row to one or two lines. In the rows below, sum goes only with
// C, because a running total never falls by itself, and the names of C rows end in _total. A kib
// row takes a kB text and is named _bytes. An ms row takes milliseconds and is named for seconds.
// Sizes that arrive in bytes already use none, since kib would make them 1024 times too large.
const Kind G = Kind::gauge, C = Kind::counter;
const Scale none = Scale::none, kib = Scale::kibibytes, ms = Scale::milliseconds, sum = Scale::sumOfDeltas;

// One row per catalogue counter; README.md shows the same table. A new
// counter needs one row here (and one there); a counter without a row is
// not exported.
const Family table[] = {
    // Kernel and System: the whole machine's CPU (group 10015)
    {"C11020", "cadmeter_cpu_total_usage_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time in use (not idle nor waiting) over the agent's last interval, in "
     "percent."},
    {"C10016", "cadmeter_cpu_total_user_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time in user mode over the agent's last interval, in percent."},
    {"C10018", "cadmeter_cpu_total_system_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time in kernel mode over the agent's last interval, in percent."},
    {"C10017", "cadmeter_cpu_total_nice_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time in user mode at low priority (nice) over the agent's last "
     "interval, in percent."},
    {"C10019", "cadmeter_cpu_total_idle_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time idle over the agent's last interval, in percent."},
    {"C12320", "cadmeter_cpu_total_io_wait_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time idle waiting for I/O over the agent's last interval, in "
     "percent."},
    {"C12321", "cadmeter_cpu_total_hard_interrupt_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time serving hardware interrupts over the agent's last interval, in "
     "percent."},
    {"C12322", "cadmeter_cpu_total_soft_interrupts_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time serving soft interrupts over the agent's last interval, in "
     "percent."},
    {"C30016", "cadmeter_cpu_total_steal_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time stolen by the hypervisor over the agent's last interval, in "
     "percent."},
    {"C30017", "cadmeter_cpu_total_guest_percent", G, none, Labels::none,
     "Share of the whole machine's CPU time running guests over the agent's last interval, in percent."},
    // Each processor (groups 10000_i)
    {"C11021", "cadmeter_cpu_usage_percent", G, none, Labels::cpu,
     "Share of this processor's time in use (not idle nor waiting) over the agent's last interval, in "
     "percent."},
    {"C10001", "cadmeter_cpu_user_percent", G, none, Labels::cpu,
     "Share of this processor's time in user mode over the agent's last interval, in percent."},
    {"C10003", "cadmeter_cpu_system_percent", G, none, Labels::cpu,
     "Share of this processor's time in kernel mode over the agent's last interval, in percent."},
    {"C10002", "cadmeter_cpu_nice_percent", G, none, Labels::cpu,
     "Share of this processor's time in user mode at low priority (nice) over the agent's last interval, in "
     "percent."},
    {"C10004", "cadmeter_cpu_idle_percent", G, none, Labels::cpu,
     "Share of this processor's time idle over the agent's last interval, in percent."},
    {"C12305", "cadmeter_cpu_io_wait_percent", G, none, Labels::cpu,
     "Share of this processor's time idle waiting for I/O over the agent's last interval, in percent."},
    {"C12306", "cadmeter_cpu_hard_interrupt_percent", G, none, Labels::cpu,
     "Share of this processor's time serving hardware interrupts over the agent's last interval, in "
     "percent."},
    {"C12307", "cadmeter_cpu_soft_interrupts_percent", G, none, Labels::cpu,
     "Share of this processor's time serving soft interrupts over the agent's last interval, in percent."},
    {"C30001", "cadmeter_cpu_steal_percent", G, none, Labels::cpu,
     "Share of this processor's time stolen by the hypervisor over the agent's last interval, in percent."},
    {"C30002", "cadmeter_cpu_guest_percent", G, none, Labels::cpu,
     "Share of this processor's time running guests over the agent's last interval, in percent."},
    // System (group 10005): the collector reports counts since its last
    // sample; summed, they are running totals
    {"C10008", "cadmeter_system_pages_in_total", C, sum, Labels::none,
     "Pages paged in from disk, counted since the exporter started."},
    {"C10009", "cadmeter_system_pages_out_total", C, sum, Labels::none,
     "Pages paged out to disk, counted since the exporter started."},
    {"C10007", "cadmeter_system_swap_pages_in_total", C, sum, Labels::none,
     "Pages swapped in, counted since the exporter started."},
    {"C10006", "cadmeter_system_swap_pages_out_total", C, sum, Labels::none,
     "Pages swapped out, counted since the exporter started."},
    {"C10010", "cadmeter_system_interrupts_total", C, sum, Labels::none,
     "Interrupts serviced, counted since the exporter started."},
    {"C10011", "cadmeter_system_context_switches_total", C, sum, Labels::none,
     "Context switches, counted since the exporter started."},
    {"C10012", "cadmeter_system_boot_time_seconds", G, none, Labels::none,
     "Time the machine booted, in seconds since the epoch."},
    {"C10013", "cadmeter_system_process_forks_total", C, none, Labels::none,
     "Processes and threads created since boot."},
    {"C11022", "cadmeter_system_processes", G, none, Labels::none,
     "Processes and threads that exist, as the kernel counts them."},
    {"C30010", "cadmeter_system_load_average_1m", G, none, Labels::none,
     "Load average over 1 minute (runnable and uninterruptible tasks)."},
    {"C30011", "cadmeter_system_load_average_5m", G, none, Labels::none,
     "Load average over 5 minutes (runnable and uninterruptible tasks)."},
    {"C30012", "cadmeter_system_load_average_15m", G, none, Labels::none,
     "Load average over 15 minutes (runnable and uninterruptible tasks)."},
    {"C30013", "cadmeter_system_running_tasks", G, none, Labels::none,
     "Tasks runnable at the agent's last sample."},
    {"C30014", "cadmeter_system_blocked_tasks", G, none, Labels::none,
     "Tasks blocked waiting for I/O at the agent's last sample."},
    // Disks (10021k from /proc/stat, 20000_D from /proc/diskstats)
    {"C10023", "cadmeter_disk_read_io_operations_total", C, none, Labels::disk,
     "Read operations completed by this disk since boot (old kernels' /proc/stat)."},
    {"C10024", "cadmeter_disk_read_blocks_total", C, none, Labels::disk,
     "Blocks read from this disk since boot (old kernels' /proc/stat)."},
    {"C10025", "cadmeter_disk_write_io_operations_total", C, none, Labels::disk,
     "Write operations completed by this disk since boot (old kernels' /proc/stat)."},
    {"C10026", "cadmeter_disk_write_blocks_total", C, none, Labels::disk,
     "Blocks written to this disk since boot (old kernels' /proc/stat)."},
    {"C10022", "cadmeter_disk_io_operations_total", C, none, Labels::disk,
     "Read and write operations completed by this disk since boot (old kernels' /proc/stat)."},
    {"C20001", "cadmeter_disk_reads_issued_total", C, none, Labels::disk,
     "Reads completed by this disk since boot."},
    {"C20002", "cadmeter_disk_reads_merged_total", C, none, Labels::disk,
     "Adjacent reads merged by this disk's queue since boot."},
    {"C20003", "cadmeter_disk_sectors_read_total", C, none, Labels::disk,
     "Sectors of 512 bytes read from this disk since boot."},
    {"C20004", "cadmeter_disk_read_time_seconds_total", C, ms, Labels::disk,
     "Time spent on reads by this disk since boot, in seconds."},
    {"C20005", "cadmeter_disk_writes_issued_total", C, none, Labels::disk,
     "Writes completed by this disk since boot."},
    {"C20006", "cadmeter_disk_writes_merged_total", C, none, Labels::disk,
     "Adjacent writes merged by this disk's queue since boot."},
    {"C20007", "cadmeter_disk_sectors_written_total", C, none, Labels::disk,
     "Sectors of 512 bytes written to this disk since boot."},
    {"C20008", "cadmeter_disk_write_time_seconds_total", C, ms, Labels::disk,
     "Time spent on writes by this disk since boot, in seconds."},
    {"C20009", "cadmeter_disk_ios_in_progress", G, none, Labels::disk,
     "I/O operations in progress on this disk."},
    {"C20010", "cadmeter_disk_io_time_seconds_total", C, ms, Labels::disk,
     "Time this disk had I/O in progress since boot, in seconds."},
    {"C20011", "cadmeter_disk_io_weighted_time_seconds_total", C, ms, Labels::disk,
     "Time spent on I/O by this disk since boot, weighted by the operations in progress, in seconds."},
    // Memory (10130)
    {"C10038", "cadmeter_memory_usage_percent", G, none, Labels::none,
     "Physical memory in use (total less free, cache and buffers counted as used), in percent of the total."},
    {"C10039", "cadmeter_memory_swap_usage_percent", G, none, Labels::none,
     "Swap space in use, in percent of the total."},
    {"C10030", "cadmeter_memory_total_bytes", G, kib, Labels::none, "Physical memory in total, in bytes."},
    {"C10031", "cadmeter_memory_free_bytes", G, kib, Labels::none, "Physical memory free, in bytes."},
    {"C10032", "cadmeter_memory_used_bytes", G, kib, Labels::none,
     "Physical memory in use (total less free), in bytes."},
    {"C10035", "cadmeter_memory_swap_total_bytes", G, kib, Labels::none, "Swap space in total, in bytes."},
    {"C10036", "cadmeter_memory_swap_free_bytes", G, kib, Labels::none, "Swap space free, in bytes."},
    {"C10037", "cadmeter_memory_swap_used_bytes", G, kib, Labels::none, "Swap space in use, in bytes."},
    {"C10034", "cadmeter_memory_cache_bytes", G, kib, Labels::none, "Memory of the page cache, in bytes."},
    {"C10033", "cadmeter_memory_buffer_bytes", G, kib, Labels::none,
     "Memory of the kernel's buffers, in bytes."},
    {"C30030", "cadmeter_memory_available_bytes", G, kib, Labels::none,
     "Memory available for new work without swapping (the kernel's estimate), in bytes."},
    {"C30031", "cadmeter_memory_available_percent", G, none, Labels::none,
     "Memory available for new work without swapping, in percent of the total."},
    // Swap Partitions (10151_F)
    {"C10155", "cadmeter_swap_used_percent", G, none, Labels::swap,
     "Space of this swap area in use, in percent of its size."},
    {"C10156", "cadmeter_swap_free_percent", G, none, Labels::swap,
     "Space of this swap area free, in percent of its size."},
    {"C10152", "cadmeter_swap_size_bytes", G, kib, Labels::swap, "Size of this swap area, in bytes."},
    {"C10153", "cadmeter_swap_used_bytes", G, kib, Labels::swap, "Space of this swap area in use, in bytes."},
    {"C10154", "cadmeter_swap_free_bytes", G, kib, Labels::swap, "Space of this swap area free, in bytes."},
    // Mounted Partitions (10101_dir); sizes are bytes already, and the
    // optimal block size is statfs's bsize in bytes whatever its unit text
    {"C10102", "cadmeter_mount_usage_percent", G, none, Labels::mountpoint,
     "Space of this file system in use, in percent of its size (the blocks reserved for the superuser count "
     "as used)."},
    {"C10103", "cadmeter_mount_free_percent", G, none, Labels::mountpoint,
     "Space of this file system available to ordinary users, in percent of its size."},
    {"C10104", "cadmeter_mount_total_space_bytes", G, none, Labels::mountpoint,
     "Size of this file system, in bytes."},
    {"C10105", "cadmeter_mount_free_space_bytes", G, none, Labels::mountpoint,
     "Space of this file system free, reserved blocks included, in bytes."},
    {"C10106", "cadmeter_mount_available_space_bytes", G, none, Labels::mountpoint,
     "Space of this file system available to ordinary users, in bytes."},
    {"C10107", "cadmeter_mount_used_space_bytes", G, none, Labels::mountpoint,
     "Space of this file system in use, in bytes."},
    {"C10108", "cadmeter_mount_total_blocks", G, none, Labels::mountpoint,
     "Blocks of this file system in total."},
    {"C10111", "cadmeter_mount_used_blocks", G, none, Labels::mountpoint,
     "Blocks of this file system in use."},
    {"C10109", "cadmeter_mount_free_blocks", G, none, Labels::mountpoint,
     "Blocks of this file system free, reserved blocks included."},
    {"C10110", "cadmeter_mount_available_blocks", G, none, Labels::mountpoint,
     "Blocks of this file system available to ordinary users."},
    {"C10112", "cadmeter_mount_optimal_block_size_bytes", G, none, Labels::mountpoint,
     "Optimal transfer block size of this file system, in bytes."},
    {"C10113", "cadmeter_mount_total_file_nodes", G, none, Labels::mountpoint,
     "File nodes (inodes) of this file system in total."},
    {"C10115", "cadmeter_mount_used_file_nodes", G, none, Labels::mountpoint,
     "File nodes (inodes) of this file system in use."},
    {"C10114", "cadmeter_mount_free_file_nodes", G, none, Labels::mountpoint,
     "File nodes (inodes) of this file system free."},
    {"C10116", "cadmeter_mount_maximum_filename_length", G, none, Labels::mountpoint,
     "Longest file name this file system takes, as a number of bytes."},
    // Processes (10040_N)
    {"C10042", "cadmeter_process_total_cpu_usage_percent", G, none, Labels::process,
     "CPU time used by this process and its waited-for children over the agent's last interval, in percent "
     "of one processor."},
    {"C10043", "cadmeter_process_cpu_usage_percent", G, none, Labels::process,
     "CPU time used by this process over the agent's last interval, in percent of one processor."},
    {"C10044", "cadmeter_process_cpu_user_mode_usage_percent", G, none, Labels::process,
     "CPU time this process spent in user mode over the agent's last interval, in percent of one processor."},
    {"C10045", "cadmeter_process_cpu_kernel_mode_usage_percent", G, none, Labels::process,
     "CPU time this process spent in kernel mode over the agent's last interval, in percent of one "
     "processor."},
    {"C10046", "cadmeter_process_children_cpu_usage_percent", G, none, Labels::process,
     "CPU time used by this process's waited-for children over the agent's last interval, in percent of one "
     "processor."},
    {"C10047", "cadmeter_process_children_cpu_user_mode_usage_percent", G, none, Labels::process,
     "CPU time this process's waited-for children spent in user mode over the agent's last interval, in "
     "percent of one processor."},
    {"C10048", "cadmeter_process_children_cpu_kernel_mode_usage_percent", G, none, Labels::process,
     "CPU time this process's waited-for children spent in kernel mode over the agent's last interval, in "
     "percent of one processor."},
    {"C30042", "cadmeter_process_cpu_seconds_total", C, ms, Labels::process,
     "CPU time this process has used in user and kernel mode since it started, in seconds."},
    {"C10075", "cadmeter_process_memory_usage_percent", G, none, Labels::process,
     "Resident memory of this process, in percent of the machine's physical memory."},
    {"C10063", "cadmeter_process_virtual_image_bytes", G, kib, Labels::process,
     "Virtual memory size of this process (VSZ), in bytes."},
    {"C10064", "cadmeter_process_resident_size_bytes", G, kib, Labels::process,
     "Resident memory of this process (RSS), in bytes."},
    {"C10070", "cadmeter_process_swapped_size_bytes", G, kib, Labels::process,
     "Virtual size less resident size of this process (not only swapped-out memory), in bytes."},
    {"C10065", "cadmeter_process_shared_memory_size_bytes", G, kib, Labels::process,
     "Resident memory of this process that is shared (file-backed), in bytes."},
    {"C10066", "cadmeter_process_code_size_bytes", G, kib, Labels::process,
     "Memory of this process's executable code, in bytes."},
    {"C10067", "cadmeter_process_data_stack_size_bytes", G, kib, Labels::process,
     "Memory of this process's data and stack, in bytes."},
    {"C10068", "cadmeter_process_shared_library_size_bytes", G, kib, Labels::process,
     "Memory of this process's shared libraries (always 0 on current kernels), in bytes."},
    {"C10069", "cadmeter_process_dirty_pages", G, none, Labels::process,
     "Dirty pages of this process (always 0 on current kernels)."},
    {"C10073", "cadmeter_process_major_page_faults_total", C, none, Labels::process,
     "Major page faults (a page read from disk) of this process since it started."},
    {"C10072", "cadmeter_process_minor_page_faults_total", C, none, Labels::process,
     "Minor page faults (no disk read) of this process since it started."},
    {"C10074", "cadmeter_process_children_major_page_faults_total", C, none, Labels::process,
     "Major page faults of this process's waited-for children since they started."},
    {"C10071", "cadmeter_process_children_minor_page_faults_total", C, none, Labels::process,
     "Minor page faults of this process's waited-for children since they started."},
    {"C10061", "cadmeter_process_pages_swapped_total", C, none, Labels::process,
     "Pages swapped by this process since it started (the kernel no longer maintains it: 0)."},
    {"C10062", "cadmeter_process_children_pages_swapped_total", C, none, Labels::process,
     "Pages swapped by this process's waited-for children since they started (the kernel no longer maintains "
     "it: 0)."},
    {"C10056", "cadmeter_process_id", G, none, Labels::process, "Process id of this process."},
    {"C10057", "cadmeter_process_parent_id", G, none, Labels::process,
     "Process id of this process's parent."},
    {"C10058", "cadmeter_process_processor", G, none, Labels::process, "Processor this process last ran on."},
    {"C30056", "cadmeter_process_threads", G, none, Labels::process, "Threads of this process."},
    {"C30057", "cadmeter_process_start_time_seconds", G, ms, Labels::process,
     "Time this process started, in seconds since the epoch."},
    // Network (10080_I)
    {"C10081", "cadmeter_network_received_bytes_total", C, none, Labels::interface,
     "Bytes received on this interface since boot."},
    {"C10082", "cadmeter_network_received_packets_total", C, none, Labels::interface,
     "Packets received on this interface since boot."},
    {"C10083", "cadmeter_network_receive_errors_total", C, none, Labels::interface,
     "Receive errors on this interface since boot."},
    {"C10084", "cadmeter_network_received_dropped_packets_total", C, none, Labels::interface,
     "Received packets dropped on this interface since boot."},
    {"C10085", "cadmeter_network_received_overrun_errors_total", C, none, Labels::interface,
     "Receive FIFO overruns on this interface since boot."},
    {"C10086", "cadmeter_network_received_framing_errors_total", C, none, Labels::interface,
     "Receive framing errors on this interface since boot."},
    {"C10087", "cadmeter_network_received_compressed_packets_total", C, none, Labels::interface,
     "Compressed packets received on this interface since boot."},
    {"C10088", "cadmeter_network_received_multicasts_total", C, none, Labels::interface,
     "Multicast packets received on this interface since boot."},
    {"C10089", "cadmeter_network_transmitted_bytes_total", C, none, Labels::interface,
     "Bytes transmitted on this interface since boot."},
    {"C10090", "cadmeter_network_transmitted_packets_total", C, none, Labels::interface,
     "Packets transmitted on this interface since boot."},
    {"C10091", "cadmeter_network_transmit_errors_total", C, none, Labels::interface,
     "Transmit errors on this interface since boot."},
    {"C10092", "cadmeter_network_transmitted_dropped_packets_total", C, none, Labels::interface,
     "Transmitted packets dropped on this interface since boot."},
    // Named "Framing Errors Transmitted", but it is the transmit FIFO column
    {"C10093", "cadmeter_network_transmitted_fifo_errors_total", C, none, Labels::interface,
     "Transmit FIFO errors on this interface since boot."},
    {"C10094", "cadmeter_network_collisions_total", C, none, Labels::interface,
     "Collisions on this interface since boot."},
    {"C10095", "cadmeter_network_carrier_losses_total", C, none, Labels::interface,
     "Carrier losses on this interface since boot."},
    {"C10096", "cadmeter_network_transmitted_compressed_packets_total", C, none, Labels::interface,
     "Compressed packets transmitted on this interface since boot."},
};

// Here from ties a group family to the process counter that feeds it, while field tells the sample
// builder how to combine the members. C10060 and C10049 have no row in table, so familyOf gives -1
// for them and their values have to be recognised by id. The three C rows include processes that
// have ended: a sum over living members alone would drop at each exit, and Prometheus would take
// that for a counter reset.
const GroupFamily groupTable[] = {
    {GroupField::processes, "cadmeter_process_group_processes", G,
     "Processes of this group at the latest sample.", "C10056"},
    {GroupField::threads, "cadmeter_process_group_threads", G,
     "Threads of the processes of this group at the latest sample.", "C30056"},
    {GroupField::cpuSeconds, "cadmeter_process_group_cpu_seconds_total", C,
     "CPU time used in user and kernel mode by the processes of this group, those that ended included, in "
     "seconds.",
     "C30042"},
    {GroupField::resident, "cadmeter_process_group_resident_bytes", G,
     "Resident memory (RSS) of the processes of this group, summed, in bytes.", "C10060"},
    {GroupField::virtualSize, "cadmeter_process_group_virtual_bytes", G,
     "Virtual memory size (VSZ) of the processes of this group, summed, in bytes.", "C10049"},
    {GroupField::majorFaults, "cadmeter_process_group_major_page_faults_total", C,
     "Major page faults (a page read from disk) of the processes of this group, those that ended included.",
     "C10073"},
    {GroupField::minorFaults, "cadmeter_process_group_minor_page_faults_total", C,
     "Minor page faults (no disk read) of the processes of this group, those that ended included.", "C10072"},
    {GroupField::oldestStart, "cadmeter_process_group_oldest_start_time_seconds", G,
     "Start time of the oldest process of this group, in seconds since the epoch.", "C30057"},
};

// familyOf cuts an id at this length to get its lookup key, so each counter in table has to be
// exactly this long. A row with a longer or shorter id would never be found.
const size_t baseLength = 6; // "C" and five digits

// The index from base id to row number in table, so that an observation costs one hash lookup
// instead of a walk over the rows. It is built on the first call; C++ makes that initialisation
// happen once even when several threads arrive together, and afterwards the map is only read, so
// lookups need no lock.
const std::unordered_map<std::string_view, int> &byCounter() {
    static const std::unordered_map<std::string_view, int> map = [] {
        // The keys are views of the string literals in table, which live as long as the program,
        // so the map can keep them without copying.
        std::unordered_map<std::string_view, int> m;
        // Should two rows carry the same counter, emplace keeps the first and the later row would
        // never receive a value, although it would still be listed by families.
        for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
            m.emplace(table[i].counter, static_cast<int>(i));
        return m;
    }();
    return map;
}

// The label name for families that have a single instance label. It gives nullptr both for
// families without labels and for process families, which carry two labels; seriesPrefix therefore
// has to deal with process before it calls this.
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
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a value is added to Labels. Without a case, the new kind would come out as a
    // series with no label, and its instances would collide under one name.
    case Labels::none:
    case Labels::process:
        break;
    }
    return nullptr;
}

// Length of the valid UTF-8 sequence at text[i], 0 when there is none
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8Length(std::string_view text, size_t i) {
    // The conversion to unsigned matters: where char is signed, bytes from 0x80 up would be
    // negative and pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned lowest;
    // The first byte fixes the length and the lowest code point that needs that length. 0xC0 and
    // 0xC1 are left out because they could only start overlong forms of ASCII, and 0xF5 and above
    // because they lie beyond U+10FFFF. A continuation byte in first place falls through to 0.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, lowest = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lowest = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lowest = 0x10000;
    else
        return 0;
    // Tested before any further byte is read, so a sequence cut off by the end of the text is
    // refused without reading past the view.
    if (i + n > text.size())
        return 0;
    // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. For C3 A9 this gives 3, and the loop makes it 3 * 64 + 0x29 = 0xE9, the
    // letter e with an acute accent.
    unsigned code = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        // A continuation byte has the form 10xxxxxx. Anything else means the sequence broke off
        // early, and the caller then looks at that byte again as a possible start of its own.
        if ((d & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (d & 0x3F);
    }
    // The byte patterns alone let some bad forms through. E0 80 80 decodes to 0, below 0x800, and
    // is overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, above
    // the last code point.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// Shared by label values and HELP texts, which differ only in the double quote: inside a label
// value it would end the string, while HELP text runs to the end of the line and takes it as it
// is. The result is appended, so what out already holds stays.
void appendEscaped(std::string &out, std::string_view text, bool quote) {
    // The loop has no step of its own, since a turn may use up one byte or a whole sequence.
    // Comparing single bytes with the three special characters is sound because they are ASCII,
    // and the later bytes of a UTF-8 sequence are all 0x80 or above.
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            // A raw line feed would end the series or HELP line early, and a scraper would then
            // read the rest of the name as a new, malformed line.
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            size_t n = utf8Length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
                // Only one byte is passed over, so a good character right after a bad byte
                // survives. The cut-off pair E2 82 thus becomes two replacement characters, one
                // for each byte.
                ++i;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
            // This branch has moved i already; falling through to the step below would swallow the
            // byte after the character.
            continue;
        }
        ++i;
    }
}

// A parsed collector value, kept in two forms so that whole numbers can be scaled in integer
// arithmetic. A double holds integers exactly only up to 2^53, and large byte counters can pass
// that.
struct Number {
    // A view of the caller's text, which value() reads again later; the text has to live as long
    // as the Number is used.
    std::string_view text;
    // The digits before the point, without the sign. It is the exact value only while integral is
    // true: after an overflow it has wrapped, and for "-5" it holds 5.
    uint64_t whole = 0;
    // Negative and overflowing numbers clear this as well, so one test tells convertValue whether
    // whole can be used in place of the double.
    bool integral = true; // no fraction, or only zeros after the point
    bool negative = false;
    // The value as a double (made only where a scale needs it).
    double value() const {
        double v = 0;
        // readNumber has checked the whole text by now, so from_chars meets only an optional
        // minus, digits and perhaps a fraction. It ignores the locale, so the point is the decimal
        // separator whatever the process has set.
        std::from_chars(text.data(), text.data() + text.size(), v);
        return v;
    }
};

// The collector writes "%lu" or "%lf" texts; anything else is refused.
bool readNumber(std::string_view text, Number *n) {
    // The other fields are not reset here, so n has to be a freshly made Number. The digit loop
    // adds to whatever whole already holds.
    n->text = text;
    size_t i = 0;
    if (i < text.size() && text[i] == '-')
        n->negative = true, ++i;
    size_t digits = i;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying whether whole * 10 + d would pass UINT64_MAX. On overflow the
        // loop carries on with a wrapped value, because the rest of the text must still be checked
        // for stray characters.
        if (n->whole > (UINT64_MAX - d) / 10)
            overflow = true;
        n->whole = n->whole * 10 + d;
    }
    // At least one digit is needed before the point, which refuses an empty text, a lone "-", ".5"
    // and words such as "nan" or "inf".
    if (i == digits)
        return false;
    if (i < text.size() && text[i] == '.') {
        // point marks where the fraction begins, so that "5." with nothing behind the point can be
        // refused. Zeros leave integral set: "12.000000" counts as the whole number 12, while
        // "12.500000" does not.
        size_t point = ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (text[i] != '0')
                n->integral = false;
        if (i == point)
            return false;
    }
    // The number must fill the whole text. Exponents, unit suffixes and trailing blanks are all
    // refused here, so convertValue passes on no text that the exposition could not hold as a
    // value.
    if (i != text.size())
        return false;
    // whole cannot stand for such a value, so the scaling falls back to the double, which keeps
    // the sign and the magnitude but may lose the last digits.
    if (overflow || n->negative)
        n->integral = false;
    return true;
}

// Without a format or precision, to_chars writes the shortest text that reads back as the same
// double, so 0.1 stays "0.1". That takes at most 24 characters, so the buffer cannot run out and
// the error code need not be looked at. Any previous content of out is replaced.
void writeDouble(std::string &out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, r.ptr);
}

void writeUnsigned(std::string &out, uint64_t v) {
    // The largest 64-bit value has 20 digits, so this conversion always fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, r.ptr);
}

} // namespace

// The array is static and constant: the caller must not free it, and the pointer stays good for
// the whole run. The number that familyOf returns is an index into this same array.
const Family *families(size_t *count) {
    *count = sizeof table / sizeof table[0];
    return table;
}

// As with families, the result is a static array in exposition order and nothing in it is owned by
// the caller.
const GroupFamily *groupFamilies(size_t *count) {
    *count = sizeof groupTable / sizeof groupTable[0];
    return groupTable;
}

// Scans the few rows of groupTable and answers at the first match. C10056 is the odd one: it is
// named as the source of the process count, yet the answer is false, because a member shows itself
// through any of its other counters and its id need not be collected.
bool groupUses(std::string_view counter) {
    for (const GroupFamily &g : groupTable)
        if (counter == g.from)
            return g.field != GroupField::processes; // a member is counted by any of its counters
    return false;
}

// For "C10081_eth0" this finds the row of C10081 and sets *instance to "eth0"; for the old disk
// form "C100230" it finds C10023 and gives "0". For "C10016" the instance is empty. *instance is a
// view into id and lasts no longer than id does; on -1 it is left untouched.
int familyOf(std::string_view id, std::string_view *instance) {
    if (id.size() < baseLength)
        return -1;
    auto it = byCounter().find(id.substr(0, baseLength));
    if (it == byCounter().end())
        return -1;
    std::string_view rest = id.substr(baseLength);
    // Only one underscore is the separator. Further ones belong to the instance name, so
    // "C10081__x" gives "_x".
    if (!rest.empty() && rest[0] == '_')
        rest.remove_prefix(1);
    *instance = rest;
    return it->second;
}

// Writes only the inside of the value; seriesPrefix puts the quotes around it.
void appendLabelValue(std::string &out, std::string_view text) {
    appendEscaped(out, text, true);
}

void appendHelp(std::string &out, std::string_view text) {
    appendEscaped(out, text, false);
}

// The result depends on the arguments alone, so it can be made once for a series and reused for
// later values. It ends in a blank in all three forms, and the value text can be appended
// directly.
std::string seriesPrefix(const Family &family, std::string_view instance, std::string_view comm) {
    // Labels carry the kernel's names, not the collector's escaped texts.
    std::string name = qxc::undoNameEscapes(instance), command = qxc::undoNameEscapes(comm);
    // The views are pointed at the unescaped copies, which are locals. They are good for the rest
    // of this function and must not be handed out. Unescaping has to come before appendLabelValue,
    // or the exposition's own backslashes could be mistaken for the collector's.
    instance = name;
    comm = command;
    // No label names the catalogue counter: series of one thing must match
    // across families for arithmetic between them.
    std::string out = family.name;
    // Process families go first because labelName returns nullptr for them, which would send them
    // to the branch without labels. A result looks like
    // cadmeter_process_threads{pid="812",comm="nginx"} with the blank at its end. The pid keeps
    // two processes of the same command apart.
    if (family.labels == Labels::process) {
        out += "{pid=\"";
        appendLabelValue(out, instance);
        out += "\",comm=\"";
        appendLabelValue(out, comm);
        out += "\"} ";
    } else if (const char *label = labelName(family.labels)) {
        out += '{';
        out += label;
        out += "=\"";
        appendLabelValue(out, instance);
        out += "\"} ";
    } else {
        // The blank is still needed without labels, as it separates the name from the value.
        out += ' ';
    }
    return out;
}

// Returns false for a text that is no number, before *total or out is touched. total is used, and
// so must be non-null, only for sumOfDeltas families; it has to be the same variable from one
// sample to the next, one for each series.
bool convertValue(const Family &family, std::string_view text, uint64_t *total, std::string &out) {
    Number n;
    if (!readNumber(text, &n))
        return false;
    switch (family.scale) {
    // The digits pass through as text, so even a counter beyond 2^53 keeps them all. The test for
    // a point is needed before zeros are cut: without it "100" would come out as "1".
    case Scale::none:
        // "%lf" gives six decimals; the zeros at the end say nothing.
        if (text.find('.') != std::string_view::npos) {
            // "12.500000" loses five zeros and becomes "12.5". "0.000000" is cut back to "0.", and
            // the next test takes the point away too, leaving "0". The search cannot fail, since
            // the point itself is not a zero.
            text.remove_suffix(text.size() - 1 - text.find_last_not_of('0'));
            if (text.back() == '.')
                text.remove_suffix(1);
        }
        out.assign(text.data(), text.size());
        return true;
    case Scale::kibibytes:
        // Whole values are multiplied as integers while the product fits in 64 bits, so 2048 kB
        // gives exactly 2097152. Fractions, negative values and products that would overflow go
        // through the double: "1.5" gives 1536.
        if (n.integral && n.whole <= UINT64_MAX / 1024)
            writeUnsigned(out, n.whole * 1024);
        else
            writeDouble(out, n.value() * 1024);
        return true;
    case Scale::milliseconds:
        // Splitting by digits avoids the rounding of a division in floating point: 1234567 ms
        // gives "1234" and ".567", and 5 ms gives "0" and ".005". The zero at the end of frac
        // terminates it for the append.
        if (n.integral) {
            writeUnsigned(out, n.whole / 1000);
            char frac[5] = {'.', static_cast<char>('0' + n.whole / 100 % 10),
                            static_cast<char>('0' + n.whole / 10 % 10), static_cast<char>('0' + n.whole % 10),
                            0};
            // Has to follow writeUnsigned, which replaces out; in the other order the fraction
            // would be lost.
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
        // With *total at 40, the text "7" moves it to 47 and "47" is written. The sum changes only
        // after the text was accepted, so a refused value leaves the counter where it was. Each
        // accepted call adds its delta, so one observation must not be converted twice.
        writeUnsigned(out, *total);
        return true;
    }
    return false;
}

// The text without the blanks around it.
std::string trimmed(const std::string &text) {
    // Only blanks and tabs count; a line feed stays in the text. A text of nothing but blanks has
    // no first character to keep and gives an empty string, which the callers below treat as
    // missing.
    size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Splits at commas, then at the first "=", then at bars, and trims each piece. None of these
// separators can be escaped, so a pattern can hold neither a comma nor a bar. The first bad rule
// ends the parse with the reason in *why.
bool parseGroupRules(const std::string &text, std::vector<GroupRule> *rules, std::string *why) {
    // Rules are gathered here and moved to *rules only at the end, so a refused text leaves the
    // caller's rules as they were.
    std::vector<GroupRule> out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string rule =
            trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The first "=" divides the rule, so later ones belong to the patterns. An empty rule has
        // none and is refused: that covers an empty text, two commas in a row and a comma at the
        // end.
        size_t eq = rule.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "\"" + rule + "\" is not GROUP=PATTERN|PATTERN...";
            return false;
        }
        GroupRule r;
        r.group = trimmed(rule.substr(0, eq));
        if (r.group.empty()) {
            *why = "\"" + rule + "\" names no group";
            return false;
        }
        // For "web=nginx*|httpd" the "=" is at 3, so at starts at 4; the bar at 10 gives "nginx*",
        // at moves to 11, and with no further bar the rest, "httpd", is the last pattern.
        for (size_t at = eq + 1;;) {
            size_t bar = rule.find('|', at);
            std::string pattern =
                trimmed(rule.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            // This refuses "web=", "web=a|" and "web=a||b".
            if (pattern.empty()) {
                *why = "the rule \"" + rule + "\" holds an empty pattern";
                return false;
            }
            r.patterns.push_back(pattern);
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        // Rules keep the order of the text, which matters because groupOf takes the first that
        // matches. The same group name may appear in several rules, and their processes then share
        // one group.
        out.push_back(std::move(r));
        if (comma == std::string::npos)
            break;
        // After a final comma start equals the length of the text, which substr still accepts; the
        // next turn then finds an empty rule and refuses it.
        start = comma + 1;
    }
    *rules = std::move(out);
    return true;
}

// The order of the rules decides: with "web=n*,db=nginx" a process named nginx goes to web. The
// view returned points into rules or at the characters behind comm, so it has to be copied if it
// is to outlive either of them.
std::string_view groupOf(const std::vector<GroupRule> &rules, std::string_view comm) {
    // A copy made once for the matching only. Returning it instead of comm at the end would leave
    // the caller a view of a destroyed string.
    std::string name(comm);
    for (const GroupRule &r : rules)
        for (const std::string &p : r.patterns)
            if (qxc::patternMatches(p, name))
                return r.group;
    return comm;
}

// Makes one pass over the text of /proc/stat and turns each "cpu" line into one series per mode.
// Values are totals since boot, not shares of an interval, so Prometheus can take rates over any
// window. Lines that do not fit are passed over, and with no usable line nothing is appended and
// the result is 0.
size_t appendCpuSeconds(std::string &out, std::string_view stat, long ticksPerSecond) {
    // Columns of a "cpu" line after its name; guest times are already in
    // user and nice, so they are not modes of their own.
    static const char *const modes[] = {"user",   "nice", "system",  "idle",
                                        "iowait", "irq",  "softirq", "steal"};
    // The two families are collected apart because the text format wants all lines of a family
    // together below its HELP and TYPE. Writing straight to out would depend on the order of the
    // lines in the input.
    std::string total, each;
    size_t series = 0;
    // A rate that is zero or negative, as sysconf gives on failure, would make the division below
    // useless; 100 ticks per second is used in its place.
    double hz = ticksPerSecond > 0 ? static_cast<double>(ticksPerSecond) : 100.0;
    for (size_t at = 0; at < stat.size();) {
        size_t end = stat.find('\n', at);
        std::string_view line =
            stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Moved on before any of the continue statements below, so a line that is passed over
        // cannot hold the loop in place. A last line without a line feed ends the loop by setting
        // at to the size.
        at = end == std::string_view::npos ? stat.size() : end + 1;
        if (line.substr(0, 3) != "cpu")
            continue;
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        // What stands between "cpu" and the first blank: empty on the line for the whole machine,
        // "0" for the first processor. The next test drops names with other characters, so what
        // goes into the cpu label is digits only and needs no escaping.
        std::string_view cpu = line.substr(3, blank - 3);
        if (!cpu.empty() && cpu.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::string &into = cpu.empty() ? total : each;
        const char *p = line.data() + blank, *last = line.data() + line.size();
        // Columns are matched to modes by position alone, so the order of modes is the order of
        // the kernel's columns. Columns after the eighth are not read.
        for (const char *mode : modes) {
            // The line for the whole machine has two blanks after "cpu", so a run of blanks is
            // skipped rather than just one.
            while (p < last && *p == ' ')
                ++p;
            uint64_t ticks = 0;
            auto r = std::from_chars(p, last, ticks);
            // Stopping, rather than going on with the next mode, keeps the names in step with the
            // columns. Series already written for this line stay, and the missing modes are left
            // out instead of being reported as 0.
            if (r.ec != std::errc() || r.ptr == p)
                break; // an older kernel has fewer columns
            p = r.ptr;
            std::string value;
            // 12345 ticks at 100 a second give 123.45, so the line for processor 0 reads
            // cadmeter_cpu_seconds_total{cpu="0",mode="user"} 123.45.
            writeDouble(value, static_cast<double>(ticks) / hz);
            if (cpu.empty()) {
                into += "cadmeter_cpu_total_seconds_total{mode=\"";
            } else {
                into += "cadmeter_cpu_seconds_total{cpu=\"";
                into.append(cpu.data(), cpu.size());
                into += "\",mode=\"";
            }
            into += mode;
            into += "\"} ";
            into += value;
            into += '\n';
            // Counts sample lines, not the HELP and TYPE lines. A machine with four processors and
            // all eight columns gives (1 + 4) * 8 = 40.
            ++series;
        }
    }
    // The header is written only when there are series to follow, so a text without usable lines
    // adds no empty family to the exposition.
    if (!total.empty()) {
        out +=
            "# HELP cadmeter_cpu_total_seconds_total CPU time of all processors in each mode since boot, in "
            "seconds (from /proc/stat).\n# TYPE cadmeter_cpu_total_seconds_total counter\n";
        out += total;
    }
    if (!each.empty()) {
        out += "# HELP cadmeter_cpu_seconds_total CPU time of each processor in each mode since boot, in "
               "seconds "
               "(from /proc/stat).\n# TYPE cadmeter_cpu_seconds_total counter\n";
        out += each;
    }
    return series;
}

} // namespace qxprom
