// Starts the logger as the server does and writes one line, so that tests can look at what a
// whole process leaves behind. Usage: logger_probe <target: none|stderr|file> <file> <program>
#include <cstring>
#include <string>

#include "rpc/logger.hh"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string target = argv[1];
    Logger::setDefaultTarget(target == "none"     ? Logger::None
                             : target == "stderr" ? Logger::Console
                                                  : Logger::File);
    Logger::start(argv[3], argv[2]);
    Logger log("probe");
    log.info("one line");
    return 0;
}
