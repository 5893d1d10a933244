#pragma once
// What test_guides needs to know of each page beyond the page itself: the commands it does not
// run and why, what stands for the page's names in the sandbox, the statuses and outputs that
// differ from the rule, and what the pages have their reader do in words. Each row names its
// page and a command as the page writes it (on one line, continuation lines joined, without the
// page's "# note"), or the page's own words; a row that no longer matches its page fails the
// test, so a page and its rows change together.

#include <QString>

namespace {

const char* const kPages[] = {"README.md", "docs/fleet.md", "docs/hardware.md"};

// A command of a page and why it is in its table.
struct CommandRow {
    const char* page;
    const char* command;
    const char* why;
};

// The commands that are not run, and why. A command on a page is either run or here.
const CommandRow kNotRun[] = {
    {"README.md", "bash scripts/run.sh",
     "builds into build/ (installing what is missing, as root) and opens the configurator on a "
     "display or under xvfb-run; the tour runs the same programs one by one"},
    {"README.md", "bash scripts/test.sh", "runs the whole test suite, this test among it"},
    {"README.md", "bash scripts/test.sh -R test_timer",
     "builds build-test/ and runs ctest with the arguments: the suite's runner"},
    {"README.md", "cmake -S . -B build -G Ninja && cmake --build build",
     "the plain build into build/: here build/ is the build this test runs from"},
    {"README.md", "bash scripts/fuzz.sh [SECONDS]",
     "builds and runs the fuzz targets for minutes; CI runs it on its own"},
    {"README.md", "sudo bash scripts/install-deps.sh", "installs packages on the machine"},
    {"README.md", "cmake --build build-release && (cd build-release && cpack -G DEB)",
     "the Release build of everything takes minutes; the package test builds and checks the "
     "package"},
    {"README.md", "sudo apt install ./build-release/krv310-suite_1.01_amd64.deb",
     "installs the package on the machine"},
    {"README.md", "sudo usermod -aG dialout $USER",
     "changes the machine's groups (the sandbox's user is in dialout by its own /etc/group)"},
    {"README.md", "sudo usermod -aG lpadmin $USER", "changes the machine's groups"},
    {"README.md", "sudo groupadd krvqueues && sudo usermod -aG krvqueues $USER",
     "changes the machine's groups"},
    {"README.md", "ls -l /dev/serial/by-id/",
     "lists udev's names of the machine's USB adapters; the sandbox has no udev"},
    {"README.md",
     "echo 'ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' "
     "| sudo tee /etc/udev/rules.d/99-krv310.rules",
     "writes a udev rule of the machine"},
    {"README.md", "sudo udevadm control --reload-rules && sudo udevadm trigger",
     "reloads the machine's udev rules"},
    {"README.md", "sudo systemctl disable --now ModemManager", "stops a service of the machine"},
    {"README.md", "sudo systemctl restart cups",
     "restarts the machine's CUPS (the <Limit> block for its cupsd.conf is tried with cupsd -t)"},
    {"README.md", "sudo ufw allow proto udp from 192.168.0.0/24 to any port 62001",
     "ufw keeps its rules in /etc/ufw and loads them into the machine's firewall (the nft line "
     "beside it runs in the sandbox's network)"},
    {"README.md", "krvctl get -o", "names the option (a profile as `get -o FILE` writes it)"},
    {"docs/fleet.md", "apt-get install ansible-core", "installs a package on the machine"},
    {"docs/fleet.md", "krvctl set TARGET FILE --json",
     "the command line the play runs, TARGET and FILE its variables (the one-machine play runs "
     "it)"},
    {"docs/fleet.md", "ansible-playbook -i inventory.yml fleet/apply-profile.yml",
     "a play over the hosts of the reader's inventory, over SSH (the one-machine play runs the "
     "same playbook)"},
    {"docs/fleet.md",
     "ansible-playbook -i inventory.yml fleet/apply-profile.yml --limit tills -e "
     "krv_profile=profiles/till-2024.ini",
     "a play over the hosts of the reader's inventory, over SSH"},
    {"docs/fleet.md", "ansible-playbook -i inventory.yml fleet/apply-profile.yml --check",
     "a play over the hosts of the reader's inventory, over SSH"},
    {"docs/fleet.md",
     "ansible-playbook -i inventory.yml fleet/flash-firmware.yml -e "
     "krv_image=firmware/krv310-1.02.krvbin",
     "a play over the hosts of the reader's inventory, over SSH (the playbook test flashes "
     "with this playbook)"},
};

// Commands a page gives with sudo that run as root here, inside the sandbox only.
const CommandRow kAsRoot[] = {
    {"README.md",
     "sudo nft add rule inet filter input ip saddr 192.168.0.0/24 udp dport 62001 accept",
     "changes the firewall of the sandbox's own network namespace only"},
};

// A text of a page, what takes its place, and why.
struct Replacement {
    const char* page;
    const char* text;
    const char* with;
    const char* why;
};

// What a page names that is something else in the sandbox, in its commands and shown output.
// A value in braces is one the scene or the page's own commands give (kPrinted, the scenes).
const Replacement kSubstitutions[] = {
    {"README.md", "/dev/pts/4", "{tour-pty}",
     "the pseudo-terminal of the tour's krvsim, as it prints it"},
    {"README.md", "/dev/pts/5", "{modem-pty}",
     "a second port, where a modem of the test's answers what it is sent"},
    {"README.md", "TARGET", "{tour-pty}", "the tour's printer"},
    {"README.md", "< shop.ini", "< /tmp/shop.ini", "the tour's profile"},
    {"docs/hardware.md", "ADDRESS", "127.0.0.1",
     "the printer's address as its set 2 gives it (step 5): the emulator's"},
    {"docs/hardware.md", "SPEED", "9600", "the speed of step 2's profile"},
    {"docs/hardware.md", "TARGET", "/dev/ttyUSB0", "the printer as the steps reach it"},
};

// Values the page's own commands print, taken from their output once it shows them; `link`,
// when given, is made a link to the value.
struct Printed {
    const char* page;
    const char* value;
    const char* pattern;
    const char* link;
    const char* why;
};
const Printed kPrinted[] = {
    {"README.md", "tour-pty", R"(krvsim: serial port (/dev/pts/\d+))", "/dev/ttyUSB0",
     "the tour's printer; the README's /dev/ttyUSB0 (tracing, a scan of every port) is it too"},
};

// Commands whose status is not 0, and why.
struct Status {
    const char* page;
    const char* command;
    int status;
    const char* why;
};
const Status kStatuses[] = {
    {"README.md", "krvctl scan tcp 192.168.0.0/24", 1,
     "no printer answers there: the sandbox has no such network, and the page gives 1 for none "
     "found"},
};

// Shown output that is not checked, and why.
const CommandRow kUnchecked[] = {
    {"README.md", "build/bin/krvctl ports",
     "the ports of the machine the page was written on (its serial port, an FTDI adapter); the "
     "sandbox has the emulator's link and the serial ports the machine's sysfs lists"},
};

// Parts of shown output that change from run to run: the regular expression they match.
const Replacement kShownPatterns[] = {
    {"README.md", "in 2.9 s", R"(in \d+\.\d s)", "the time a scan took"},
};

// The printer a page's INI blocks, its profiles, are tried on with `krvctl set --dry-run`.
struct ProfileTarget {
    const char* page;
    const char* target;
    const char* why;
};
const ProfileTarget kProfileTargets[] = {
    {"docs/hardware.md", "/dev/ttyUSB0", "the printer of the steps"},
};

class PageRun;
// What a page has its reader do in words before or after a command, or says a command gives:
// done or checked there. `words` are the page's own (the row follows them); `act`, given them,
// returns why it failed, or nothing.
enum class Moment { Before, After };
struct Step {
    const char* page;
    const char* command;
    Moment moment;
    const char* words;
    QString (*act)(PageRun&, const QString& words);
};
QString changePrintWidth(PageRun& run, const QString& words);
QString loadDebiansFirewall(PageRun& run, const QString& words);
QString findFirewallRule(PageRun& run, const QString& words);
QString findJsonObject(PageRun& run, const QString& words);
QString findPrintersChanged(PageRun& run, const QString& words);
QString runPlayAgain(PageRun& run, const QString& words);
QString findNothingToChange(PageRun& run, const QString& words);
QString findNetworkBlock(PageRun& run, const QString& words);
QString findLogWritten(PageRun& run, const QString& words);
QString findInAcknowledgementLog(PageRun& run, const QString& words);
const Step kSteps[] = {
    {"README.md", "build/bin/krvctl set serial:/dev/pts/4 /tmp/shop.ini --dry-run", Moment::Before,
     "Change a value in it (say `print_width` under `[set1]`)", changePrintWidth},
    {"README.md", "build/bin/krvctl info tcp:127.0.0.1 --json", Moment::After, "as one JSON object",
     findJsonObject},
    {"README.md",
     "sudo nft add rule inet filter input ip saddr 192.168.0.0/24 udp dport 62001 accept",
     Moment::Before, "# nftables (table inet filter)", loadDebiansFirewall},
    {"README.md",
     "sudo nft add rule inet filter input ip saddr 192.168.0.0/24 udp dport 62001 accept",
     Moment::After, "a firewall must let them in, from the printers' subnet only",
     findFirewallRule},
    {"docs/fleet.md",
     "ansible-playbook -i localhost, -c local fleet/apply-profile.yml -e '{\"krv_target\": "
     "[\"tcp:127.0.0.2\", \"tcp:127.0.0.3\", \"tcp:127.0.0.4\"]}' -e krv_profile=profiles/till.ini",
     Moment::After, "the first run reports the printers changed", findPrintersChanged},
    {"docs/fleet.md",
     "ansible-playbook -i localhost, -c local fleet/apply-profile.yml -e '{\"krv_target\": "
     "[\"tcp:127.0.0.2\", \"tcp:127.0.0.3\", \"tcp:127.0.0.4\"]}' -e krv_profile=profiles/till.ini",
     Moment::After,
     "Run it twice: the first run reports the printers changed, the second "
     "`changed=0`",
     runPlayAgain},
    {"docs/hardware.md", "krvctl info /dev/ttyUSB0 --verbose --log-file ~/krv310-first.log",
     Moment::After, "`--log-file FILE` appends the same lines to a file", findLogWritten},
    {"docs/hardware.md", "krvctl get /dev/ttyUSB0 -o ~/krv310-own.ini", Moment::After,
     "(`krvctl get` shows them under `[set2.network]`, as `ip_address` and `tcp_port`)",
     findNetworkBlock},
    {"docs/hardware.md", "krvctl set /dev/ttyUSB0 ~/krv310-own.ini --dry-run", Moment::After,
     "The dry run must find nothing to change.", findNothingToChange},
    {"docs/hardware.md",
     "krvctl flash known.krvbin tcp:ADDRESS --verbose --log-file ~/krv310-acks.log", Moment::After,
     "krv.loader reply 4f 4b 00 00 (acknowledgement, block 0 awaited): taken",
     findInAcknowledgementLog},
    {"docs/hardware.md",
     "krvctl flash known.krvbin tcp:ADDRESS --verbose --log-file ~/krv310-acks.log", Moment::After,
     "krv.loader reply 4f 4b 01 00 (acknowledgement, block 1 awaited): taken",
     findInAcknowledgementLog},
    {"docs/hardware.md",
     "krvctl flash known.krvbin tcp:ADDRESS --verbose --log-file ~/krv310-acks.log", Moment::After,
     "krv.loader reply 4f 4b 02 00 (acknowledgement, block 2 awaited): taken",
     findInAcknowledgementLog},
};

} // namespace
