// json-server-adapter: start-up, the wait for "shutdown", and shutdown.
//
// Exit codes: 0 after "shutdown" (or the console's "q" in debug mode), "--help" and "--version";
// 2 when the command line cannot be parsed; 1 when start-up or the run fails; 20 when an
// exception of unknown type ends start-up before the server is prepared. Every failure writes
// one line to standard error (lost once the process has detached; the launching process then
// exits with the failure's code).
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include <boost/program_options.hpp>

#include "callback_dispatcher.hh"
#include "daemonize.hh"
#include "ev_server.hh"
#include "json_adapter.hh"
#include "mini_adapter.hh"
#include "rpc/logger.hh"
#include "server_version.hh"
#include "session.hh"
#include "tavo_engine.h"

namespace po = boost::program_options;

namespace {

// The options, each written once while the command line is parsed.
bool debug = false;
bool foreground = false;
bool do_sync = true;  // accepted; nothing reads it
unsigned start_port = 4223;
unsigned end_port = 9999;
std::string address = "127.0.0.1";
std::string logfile;
bool ignore_missing_session = false;  // accepted; nothing reads it
bool add_sharks = false;
bool no_html = false;
int client_session_timeout = 420;

// How often the main thread looks at the running flag, at most.
constexpr std::chrono::seconds kRunningCheck{3};
// Time for the answer to "shutdown" to leave before the process ends.
constexpr std::chrono::milliseconds kLastAnswerGrace{250};

po::options_description make_options() {
    po::options_description desc("Program options for the JSON Server Adapter", 80, 40);
    // clang-format off
    desc.add_options()
        ("help,h", "print this help messages")
        ("version,v", "print program version")
        ("debug,d", po::value<bool>(&debug)->default_value(false),
            "Run in debug mode, don't fork() in background: --debug true")
        ("foreground,D", po::bool_switch(&foreground), "do not fork and detach terminal")
        ("sync", po::value<bool>(&do_sync)->default_value(true),
            "Start keysync in an asynchounous thread (default) or not (--sync false)")
        ("start-port,s", po::value<unsigned>(&start_port)->default_value(start_port)
            ->notifier([](unsigned port) {
                // Ports are 16-bit; a larger first port would silently wrap around.
                if (port > 65535) {
                    po::invalid_option_value error(std::to_string(port));
                    error.set_option_name("start-port");
                    throw error;
                }
            }),
            "First port to bind on")
        ("end-port,e", po::value<unsigned>(&end_port)->default_value(end_port),
            "Last port to bind on")
        ("address,a", po::value<std::string>(&address)->default_value(address),
            "Address to bind on")
        ("html-directory,H", po::value<std::string>()->default_value("HTML_DIR")
            ->notifier([](const std::string& path) { ev_server::path_to_html = path; }),
            "Path to the HTML and JavaScript files")
        ("logfile,l", po::value<std::string>(&logfile)->default_value(logfile),
            "Name of the logfile. Can be \"stderr\" for log to stderr or empty for no log.")
        ("ignore-missing-session", po::bool_switch(&ignore_missing_session),
            "Ignore when no TAVO_SESSION can be created.")
        ("add-sharks", po::bool_switch(&add_sharks), "Add sharks to the JSON Adapter.")
        ("no-html", po::bool_switch(&no_html),
            "Don't deliver HTML and JavaScript files, only accept JSON-RPC calls.")
        ("client-timeout", po::value<int>(&client_session_timeout)->default_value(client_session_timeout),
            "Drop cached client session config after this timeout (in seconds).");
    // clang-format on
    return desc;
}

void print_version() {
    const char* engine_version = get_engine_version();
    std::cout << "Tavo JSON Adapter.\n"
              << "\tversion " << server_version() << "\n"
              << "\tTavoEngine version " << (engine_version ? engine_version : "(null)") << "\n"
              << "\tTavo protocol version "
              << "3.3"
              << "\n\n";
}

// Ends the process after a failure, with the launching process told.
[[noreturn]] void fail(const std::string& line, int code) {
    std::cerr << line << std::endl;
    daemonize_commit(code);
    std::exit(code);
}

// Debug mode's console: until "q" or "Q", or the end of the input.
void console_loop() {
    int c = 0;
    do {
        std::cout << "Press <Q> <Enter> to quit." << std::endl;
        c = std::cin.get();
        std::cout << "Oh, I got a '" << c << "'. " << std::endl;
    } while (std::cin.good() && c != 'q' && c != 'Q');
}

// Every connection holds a descriptor for as long as it lasts: take all the system allows.
void raise_open_file_limit(Logger& log) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log.warning(std::string("Cannot raise the limit on open files: ") + std::strerror(errno));
}

// Runs the server until it is told to stop; returns 0.
int serve(Tavo::mini::Adapter& ja) {
    ja.prepare_run(address, start_port, end_port, &Tavo::CallbackDispatcher::messageToSend);
    ja.run();
    if (debug) {
        console_loop();
    } else {
        if (!foreground) daemonize_commit(0);
        while (ja.running()) ja.wait_for_shutdown(kRunningCheck);
        std::this_thread::sleep_for(kLastAnswerGrace);
    }
    ja.shutdown(nullptr);
    ja.Log(Logger::Debug) << "Good bye. :-)";
    Tavo::Adapter::session.release();
    Tavo::callback_dispatcher.remove(&JsonAdapter::messageToSend);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        const po::options_description desc = make_options();
        po::variables_map vm;
        try {
            po::store(po::parse_command_line(argc, argv, desc), vm);
            po::notify(vm);
        } catch (const po::error& e) {
            std::cerr << "Cannot parse command line: " << e.what() << "\n\n" << desc << std::endl;
            return 2;
        }

        if (vm.count("help")) {
            std::cout << desc << "\n";
            return 0;
        }
        if (vm.count("version")) {
            // Printing the version starts no log: no file, no system-log line.
            Logger::setDefaultTarget(Logger::None);
            print_version();
            return 0;
        }

        Logger::setDefaultTarget(logfile.empty()       ? Logger::None
                                 : logfile == "stderr" ? Logger::Console
                                                       : Logger::File);
        Logger::start("JsonAdapter", logfile);
        Logger L("main", Logger::Inherited);
        L.info("main logger started");
        raise_open_file_limit(L);

        if (add_sharks) ev_server::addSharks();

        if (!debug && !foreground) daemonize();

        static_cast<void>(&Tavo::Adapter::session);  // the main thread's holder exists
        Tavo::Adapter::Session::initialize(Tavo::Adapter::Async, false);
        Tavo::callback_dispatcher.add(&JsonAdapter::messageToSend, &JsonAdapter::notifyHandshake, {}, {});

        Tavo::mini::Adapter* const ja = Tavo::mini::Adapter::createInstance();
        ja->ignore_session_errors(ignore_missing_session).deliver_html(!no_html);
        ja->set_client_session_timeout(client_session_timeout);

        try {
            return serve(*ja);
        } catch (const std::exception& e) {
            fail("Inner exception caught in main(): \"" + std::string(e.what()) + "\"", 1);
        } catch (...) {
            fail("Unknown inner exception caught in main().", 1);
        }
    } catch (const std::exception& e) {
        fail("Exception caught in main(): \"" + std::string(e.what()) + "\"", 1);
    } catch (...) {
        fail("Unknown Exception caught in main().", 20);
    }
}
