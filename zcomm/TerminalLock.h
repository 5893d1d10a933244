#pragma once
// How a program makes a serial port its own on Linux, and how a claim left by a killed holder is
// told from a live one.
//
// A holder claims the port in two ways: the advisory lock (flock) on the device, which lives
// exactly as long as the holder's descriptor, and the exclusive-use mark (TIOCEXCL), with which
// the kernel refuses every other open but root's. The mark belongs to the terminal, not to the
// descriptor: only an orderly close (TIOCNXCL) undoes it, or the terminal's release once nobody
// has it open any more, which never comes while the other side of the line keeps it open (the
// emulator, socat, a network serial redirector). So a holder killed with SIGKILL leaves the mark
// behind, and every later open is told the port is busy.
//
// A mark is taken for stale when the lock is free and no other descriptor, in any process, has
// the terminal open (the /proc/<pid>/fd links are looked at; a process that cannot be looked at,
// another user's, counts as one that has it open). A program that marks the port without locking
// it and still runs keeps its claim so; one that locks it keeps it by the lock.
//
// Linux only; any thread; the calls never wait.

// Takes the lock of the terminal open on `fd` (flock LOCK_EX, never waiting), to be held by the
// caller for as long as it holds the port (closing `fd` drops it) or let go (LOCK_UN).
// Returns 0 when it is taken, else the errno why not: EBUSY when another holds the port (its
// lock, or its exclusive-use mark while another descriptor has the terminal open; the lock is
// then not taken), ENOTTY when `fd` is no terminal, or what the system said.
// `staleMark` tells whether the port carried a mark that, by the rule above, a killed holder
// left: it is still there, for the caller to make its own (TIOCEXCL) or to clear (TIOCNXCL).
int LockTerminal(int fd, bool& staleMark);

// Whether a descriptor other than `fd` (in this process or another) has the terminal of `fd`
// open; true also when that cannot be told.
bool TerminalOpenElsewhere(int fd);
