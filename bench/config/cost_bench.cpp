// Cost of hostile configurations: serviceconfig-check (a whole service start
// and the checker's second reading) on small documents that once cost
// minutes or gigabytes, each against the shipped example configuration
// checked in the same run.  Prints wall time and peak resident memory per
// case and the time ratio against the example.
//
// Usage: cost_bench CHECKER EXAMPLE_DIRECTORY
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string serviceDocument(const std::string &plugins, const std::string &inside = "") {
    return "<AgentControllerConfiguration><Plugin path=\"" + plugins + "\"/>" + inside +
           "</AgentControllerConfiguration>\n";
}

void plugin(const std::string &dir, const std::string &name, const std::string &document) {
    writeFile(dir + "/plugins/" + name + "/config/pluginconfig.xml", document);
}

struct Case {
    const char *name;
    std::function<void(const std::string &)> make; // fills the configuration directory
};

const Case kCases[] = {
    {"4 KB of long entities, 9 999 expansions",
     [](const std::string &d) {
         std::string option = "<Option type='t' name='n' value='v'/>";
         writeFile(d + "/serviceconfig.xml",
                   "<!DOCTYPE AgentControllerConfiguration [<!ENTITY o \"" + repeated(option, 9) +
                       "\"><!ENTITY p \"" + repeated("&o;", 100) + "\">]><AgentControllerConfiguration>" +
                       repeated("&p;", 99) + "</AgentControllerConfiguration>\n");
     }},
    {"nested entities in an attribute default",
     [](const std::string &d) {
         std::string subset = "<!ENTITY a0 \"xxxxxxxxxx\">";
         for (int i = 1; i < 10; ++i)
             subset += "<!ENTITY a" + std::to_string(i) + " \"" +
                       repeated("&a" + std::to_string(i - 1) + ";", 10) + "\">";
         writeFile(d + "/serviceconfig.xml", "<!DOCTYPE AgentControllerConfiguration [" + subset +
                                                 "<!ATTLIST Option value CDATA \"&a9;\">]>"
                                                 "<AgentControllerConfiguration/>\n");
     }},
    {"60 KB of references in an attribute default (the bound's worst case)",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml",
                   "<!DOCTYPE AgentControllerConfiguration [<!ENTITY a \"" + std::string(256, 'x') +
                       "\"><!ATTLIST Option value CDATA \"" + repeated("&a;", 20000) +
                       "\">]><AgentControllerConfiguration/>\n");
     }},
    {"a requires b 256 times, b c, c d, d broken",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         plugin(d, "a", "<PluginConfiguration requires=\"" + repeated("b ", 256) + "\"/>");
         plugin(d, "b", "<PluginConfiguration requires=\"c\"/>");
         plugin(d, "c", "<PluginConfiguration requires=\"d\"/>");
         plugin(d, "d", "<PluginConfiguration>");
     }},
    {"a failing chain of 1000 plug-ins",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         for (int i = 0; i < 1000; ++i)
             plugin(d, "f" + std::to_string(i),
                    "<PluginConfiguration requires=\"" + (i < 999 ? "f" + std::to_string(i + 1) : "absent") +
                        "\"/>");
     }},
    {"a sound chain of 12 000 plug-ins, required from its head",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", "<AgentControllerConfiguration><Plugin path=\"" + d +
                                                 "/plugins\"/></AgentControllerConfiguration>\n");
         for (int i = 0; i < 12000; ++i)
             plugin(d, "q" + std::to_string(i),
                    i < 11999 ? "<PluginConfiguration requires=\"q" + std::to_string(i + 1) + "\"/>"
                              : "<PluginConfiguration/>");
         // The head is required by a plug-in the scan may reach at any time.
         plugin(d, "head", "<PluginConfiguration requires=\"q0\"/>");
     }},
};

struct Cost {
    double seconds;
    long peakKilobytes;
};

// Runs the checker on `directory` in a child; its wall time and peak memory.
Cost checkCost(const std::string &checker, const std::string &directory, const std::string &home) {
    std::fflush(nullptr);
    auto begin = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(126);
        setenv("QX_SERVICE_HOME", home.c_str(), 1);
        execl(checker.c_str(), checker.c_str(), directory.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return {seconds, usage.ru_maxrss};
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cost_bench CHECKER EXAMPLE_DIRECTORY\n");
        return 2;
    }
    const std::string checker = argv[1], example = argv[2];
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cost-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return 1;
    const std::string work = pattern;
    fs::copy(example, work + "/example", fs::copy_options::recursive);
    Cost baseline = checkCost(checker, work + "/example", work + "/example");
    std::printf("%-70s %8s %9s %7s\n", "case", "seconds", "peak MB", "ratio");
    std::printf("%-70s %8.3f %9.1f %7.2f\n", "shipped example (baseline)", baseline.seconds,
                baseline.peakKilobytes / 1024.0, 1.0);
    int index = 0;
    for (const Case &c : kCases) {
        std::string dir = work + "/case" + std::to_string(index++);
        c.make(dir);
        Cost cost = checkCost(checker, dir, dir);
        std::printf("%-70s %8.3f %9.1f %7.2f\n", c.name, cost.seconds, cost.peakKilobytes / 1024.0,
                    cost.seconds / baseline.seconds);
        fs::remove_all(dir);
    }
    fs::remove_all(work);
    return 0;
}
