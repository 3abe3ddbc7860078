// Detaching json-server-adapter from its terminal.
//
// The launching process stays until start-up is decided and then exits with its outcome, so
// that whoever started the server learns whether it runs: daemonize() forks, and the launching
// process waits for the status that the detached process hands to daemonize_commit().
#pragma once

// Detaches with the system's daemon(1, 0): the working directory stays, standard input, output
// and error lead to /dev/null, and the other descriptors the program was started with are
// closed (those it opened itself stay). Returns in the detached process only; the launching process
// exits with the status committed (1 when the detached process ends without committing).
// Call before any other thread exists. The arguments are not used.
void daemonize(bool = true, unsigned long = 0);

// Hands `status` to the launching process, once; does nothing without daemonize().
void daemonize_commit(int status);
