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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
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

std::string numbered(const std::string &before, int count, const std::string &after) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += before + std::to_string(i) + after;
    return out;
}

// A DOCTYPE and body that expand `element` (attributes in single quotes) to
// about the 1 048 576 characters one document may expand to.
std::pair<std::string, std::string> expanded(const std::string &element, const char *root) {
    std::string one = repeated(element, std::max<int>(1, 1000 / static_cast<int>(element.size())));
    return {std::string("<!DOCTYPE ") + root + " [<!ENTITY a \"" + one + "\">]>",
            repeated("&a;", static_cast<int>((1u << 20) / one.size()))};
}

void expandedService(const std::string &d, const std::string &element, const std::string &before = "",
                     const std::string &around = "") {
    auto e = expanded(element, "AgentControllerConfiguration");
    std::string body = around.empty() ? e.second : "<" + around + ">" + e.second + "</" + around + ">";
    writeFile(d + "/serviceconfig.xml", e.first + "<AgentControllerConfiguration>" + before + body +
                                            "</AgentControllerConfiguration>\n");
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
    {"2 500 empty attribute defaults on 3 000 elements (was 35 s, 1.8 GB)",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml",
                   "<!DOCTYPE AgentControllerConfiguration [<!ATTLIST Option" +
                       numbered(" a", 2500, " CDATA ''") + ">]><AgentControllerConfiguration>" +
                       repeated("<Option/>", 3000) + "</AgentControllerConfiguration>\n");
     }},
    {"1 000 attribute defaults on entity-made elements (was past 60 s, 6 GB)",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", "<!DOCTYPE AgentControllerConfiguration [<!ATTLIST Option" +
                                                 numbered(" a", 1000, " CDATA ''") + "><!ENTITY a \"" +
                                                 repeated("<Option/>", 100) +
                                                 "\">]><AgentControllerConfiguration>" +
                                                 repeated("&a;", 1000) + "</AgentControllerConfiguration>\n");
     }},
    {"7 000 attributes on one element",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml",
                   "<AgentControllerConfiguration><Option type='t' name='n' value='v'" +
                       numbered(" a", 7000, "=''") + "/></AgentControllerConfiguration>\n");
     }},
    {"a 60 000-character attribute value, and name",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml",
                   "<AgentControllerConfiguration><Option type='t' name='n' value='" +
                       std::string(30000, 'v') + "' " + std::string(30000, 'n') +
                       "=''/></AgentControllerConfiguration>\n");
     }},
    {"9 000 nested elements",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", "<AgentControllerConfiguration>" + repeated("<a>", 9000) +
                                                 repeated("</a>", 9000) +
                                                 "</AgentControllerConfiguration>\n");
     }},
    {"262 000 unknown elements from 4 KB (was 6.6 s, 258 MB)",
     [](const std::string &d) { expandedService(d, "<X/>"); }},
    {"28 000 options from 4 KB",
     [](const std::string &d) {
         auto o = expanded("<Option type='t' name='n' value='v'/>", "AgentControllerConfiguration");
         writeFile(d + "/serviceconfig.xml", o.first + "<AgentControllerConfiguration>" + o.second +
                                                 "</AgentControllerConfiguration>\n");
     }},
    {"2 000 configurations, then 50 000 elements naming the last (was 2.9 s)",
     [](const std::string &d) {
         expandedService(d, "<Hosts configuration='c1999'/>",
                         numbered("<Hosts configuration='c", 2000, "'/>"));
     }},
    {"2 500 agents, then 50 000 of one name (was 7.9 s)",
     [](const std::string &d) {
         expandedService(d, "<Agent name='a2999'/>", numbered("<Agent name='a", 2500, "'/>"));
     }},
    {"30 variables in each of 750 configurations (was 5 s)",
     [](const std::string &d) {
         std::string vars = numbered("<Variable name='V", 30, "' value='x'/>");
         writeFile(d + "/serviceconfig.xml", "<!DOCTYPE AgentControllerConfiguration [<!ENTITY v \"" + vars +
                                                 "\">]><AgentControllerConfiguration>" +
                                                 numbered("<AgentControllerEnvironment configuration='c", 750,
                                                          "'>&v;</AgentControllerEnvironment>") +
                                                 "</AgentControllerConfiguration>\n");
     }},
    {"1 800 variables, then 90 000 references to the last (was 2.7 s)",
     [](const std::string &d) {
         expandedService(d, "<Option type='&#37;V1799&#37;' name='&#37;V1799&#37;' value='&#37;V1799&#37;'/>",
                         "<AgentControllerEnvironment>" +
                             numbered("<Variable name='V", 1800, "' value='x'/>") +
                             "</AgentControllerEnvironment>");
     }},
    {"40 plug-ins of 4 KB, each spending its expansion budget (was 165 MB)",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         std::string doc = "<PluginConfiguration><AgentControllerEnvironment><Variable name='B' value='" +
                           std::string(1000, 'b') + "'/>" +
                           repeated("<Variable name='B' value='%B%%B%' position='replace'/>", 6) +
                           "</AgentControllerEnvironment>" +
                           repeated("<Option type='t' name='n' value='%B%'/>", 60) + "</PluginConfiguration>";
         for (int i = 0; i < 40; ++i)
             plugin(d, "p" + std::to_string(i), doc);
     }},
    {"30 plug-ins of 4 KB, each at its entity limit (was 5.4 s, 180 MB)",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         auto e = expanded("<Option type='t' name='n' value='v'/>", "PluginConfiguration");
         for (int i = 0; i < 30; ++i)
             plugin(d, "p" + std::to_string(i),
                    e.first + "<PluginConfiguration>" + e.second + "</PluginConfiguration>");
     }},
    {"a plug-in of 256 requirements 870 times through entities",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         auto e = expanded("<PluginConfiguration requires='" + numbered("n", 256, " ") + "'/>",
                           "PluginConfiguration");
         plugin(d, "a", e.first + "<PluginConfiguration>" + e.second + "</PluginConfiguration>");
     }},
    {"a diamond: 30 layers of 100 plug-ins, each requiring the next layer",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         for (int l = 0; l < 30; ++l)
             for (int i = 0; i < 100; ++i)
                 plugin(d, "l" + std::to_string(l) + "x" + std::to_string(i),
                        "<PluginConfiguration requires='" +
                            (l < 29 ? numbered("l" + std::to_string(l + 1) + "x", 100, " ") : "") + "'/>");
     }},
    {"200 plug-ins each requiring all 200",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         for (int i = 0; i < 200; ++i)
             plugin(d, "c" + std::to_string(i),
                    "<PluginConfiguration requires='" + numbered("c", 200, " ") + "'/>");
     }},
    {"100 000 plain files in the plug-in directory",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         for (int i = 0; i < 100000; ++i)
             writeFile(d + "/plugins/f" + std::to_string(i), "");
     }},
    {"100 000 empty folders in the plug-in directory",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml", serviceDocument(d + "/plugins"));
         for (int i = 0; i < 100000; ++i)
             fs::create_directories(d + "/plugins/d" + std::to_string(i));
     }},
    {"character references, CDATA, comments, instructions, declarations",
     [](const std::string &d) {
         writeFile(d + "/serviceconfig.xml",
                   "<!DOCTYPE AgentControllerConfiguration [" + numbered("<!ENTITY e", 1000, " 'x'>") +
                       numbered("<!ELEMENT e", 1000, " ANY>") +
                       "]><AgentControllerConfiguration><Option type='t' name='n' value='" +
                       repeated("&#65;", 4000) + "'/>" + repeated("<![CDATA[x]]><!--c--><?p x?>", 700) +
                       "</AgentControllerConfiguration>\n");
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
    std::printf("%-74s %8s %9s %7s\n", "case", "seconds", "peak MB", "ratio");
    std::printf("%-74s %8.3f %9.1f %7.2f\n", "shipped example (baseline)", baseline.seconds,
                baseline.peakKilobytes / 1024.0, 1.0);
    int index = 0;
    for (const Case &c : kCases) {
        std::string dir = work + "/case" + std::to_string(index++);
        c.make(dir);
        Cost cost = checkCost(checker, dir, dir);
        std::printf("%-74s %8.3f %9.1f %7.2f\n", c.name, cost.seconds, cost.peakKilobytes / 1024.0,
                    cost.seconds / baseline.seconds);
        fs::remove_all(dir);
    }
    fs::remove_all(work);
    return 0;
}
