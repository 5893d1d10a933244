#pragma once
// The emulator's serial port as the host sees it: a pseudo-terminal whose slave side is the
// printer's RS-232 port, the symlink that gives it a /dev/tty* name, and the claim that makes a
// link name belong to one running emulator.
//
// Claims. A running emulator holds a listening Unix socket in the abstract namespace, named after
// the link's absolute path (linkClaimName). The kernel drops the name when the process ends,
// however it ends, so a link left by a killed run is free to take, and a second emulator asking
// for the same name finds the first one (and its pid) instead of silently taking the link over
// and deleting it when it ends. Abstract names have no permissions: any local user may bind one
// first, so a claim is believed only from this user's own processes (claimLink).
//
// Failures are values: false or -1, with `error` filled with a line for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <termios.h>

namespace krvsim {

// Opens a pseudo-terminal: the master non-blocking, the slave kept open by us in raw mode at the
// printer's factory speed (so hosts may open and close it at will). False with error filled.
bool openPseudoTerminal(int& master, int& slave, std::string& slavePath, std::string& error);

// Clears the exclusive-use mark (TIOCEXCL) that a host killed with SIGKILL left on the
// pseudo-terminal: since we keep the slave open, the kernel would keep the mark and refuse every
// later host that is not root. A mark is stale when its lock is free and no descriptor but our
// slave has the terminal open (LockTerminal, zcomm/TerminalLock.h); a live host keeps his.
enum class StaleMark { none, cleared, held };
StaleMark clearStaleExclusiveUse(int slave);

// The line as the host set it up. The printer frames its bytes 8N1. A pseudo-terminal shows only
// part of a host's framing: the kernel forces 8 data bits and clears PARENB there, so 7 data bits
// and even parity cannot be seen; odd, mark and space parity (PARODD, CMSPAR) and 2 stop bits
// (CSTOPB) can.
// What the host's framing differs in from 8N1, as far as the line shows it, joined by ", "
// ("2 stop bits", "odd parity"); empty when it shows no difference.
std::string framingMismatch(const termios& host);

enum class LineFlowControl { none, rtsCts, xonXoff };
// The host's flow control: RTS/CTS (CRTSCTS), XON/XOFF (IXOFF: it sends XOFF when its buffer
// fills; whether it obeys the printer's XOFF, its serial component does itself, unseen), or none.
LineFlowControl hostFlowControl(const termios& host);
// The flow control that set 2's code names (0 none, 1 RTS/CTS, 2 Xon/Xoff); nothing for another.
std::optional<LineFlowControl> flowControlOfCode(std::uint32_t code);
// "none", "RTS/CTS", "XON/XOFF".
const char* flowControlName(LineFlowControl flow);

// The abstract socket name that claims linkPath: "krvsim-link-" and a hash of its absolute path.
std::string linkClaimName(const std::string& linkPath);

// Claims linkPath for this process; returns the claim's descriptor (non-blocking, held until the
// link is removed), or -1 with error filled when the name is taken. A taken name is believed to
// be another emulator's only when the claim's holder (its peer credentials, SO_PEERCRED) is a
// process of this user: the error then names its pid. A claim of another user's, or one that
// cannot be asked, is not believed, and nothing is taken over either (it may be that user's
// emulator on a link in a shared folder): the error names the user and pid, so that whoever
// wants the name can end that process.
int claimLink(const std::string& linkPath, std::string& error);

// Accepts and closes the connections that other emulators made to ask who holds the claim:
// the holder calls it when its claim descriptor is readable, so that probes never fill its
// queue of connections and a later one always gets an answer.
void dropClaimProbes(int claim);

// Makes path a symlink to target. A symlink there that points to a /dev/pts entry (left by an
// earlier run that was killed) is replaced; anything else there is not ours: false, error filled.
bool makeSymlink(const std::string& path, const std::string& target, std::string& error);

// Removes the symlink at path if it still points to target.
void removeSymlink(const std::string& path, const std::string& target);

} // namespace krvsim
