#pragma once
// The configurator's memory of the user's connection choices between runs: interface, serial
// port, line speed, the printer's IP address and TCP port, and nothing else (the printer's own
// settings live in the printer). They are kept in an INI file, read once at start-up and written
// once when the main window closes:
//
//     [CONFIG]
//     INTERFACE_TYPE=1          ComboBox1's index: 0 RS-232, 1 Ethernet, -1 nothing selected
//     COM_PORT=ttyUSB0          ComboBox2's selected port name, empty when there is none
//     BAUD_RATE=115200          ComboBox3's selected speed
//     ETHER_IP=192.168.0.100    Edit8 as typed
//     ETHER_PORT=62002          Edit9 as typed
//
// Where the file is (SettingsFilePath): beside the program, as krvconfig.INI next to krvconfig,
// when the program's folder is not a system folder, can be written to, and may be trusted as the
// journal of paused queues is (statefile::UntrustedPlaceReason: the folder and the file are the
// user's own, writable by nobody else, and no link), so that no other user's file chooses where
// the program connects; a portable copy then carries its settings with it. Otherwise, as for a
// copy installed under /usr or /opt (also when root runs it) or one in a folder others may write
// to (a warning, category krv.config, says why an existing file there is not used), in the
// user's configuration folder: $XDG_CONFIG_HOME/krvconfig/krvconfig.INI, with ~/.config for an
// unset XDG_CONFIG_HOME; root's own ~/.config for root.
//
// The file is read and replaced whole and never through a symbolic link planted under its name
// (statefile::ReadWhole / ReplaceWhole): a link there reads as no file and is never written.
// A new file gets mode 0644 less the umask; a replaced one keeps its mode.
//
// The functions work on the connection page's controls only; the window decides when they run.
// GUI thread only.

#include <QString>

#include <functional>

class QComboBox;
class QLineEdit;

// The connection page's controls whose values are kept, filled as the page fills them:
// ComboBox1 "RS-232", "Ethernet"; ComboBox2 the sorted port list (may be empty); ComboBox3 the
// eleven line speeds from "115200" down to "600".
struct ConnectionControls {
    QComboBox* ComboBox1;
    QComboBox* ComboBox2;
    QComboBox* ComboBox3;
    QLineEdit* Edit8;
    QLineEdit* Edit9;
};

// The program file's path with its extension replaced by ".INI" (or ".INI" appended when it has
// none): /opt/krv/krvconfig gives /opt/krv/krvconfig.INI.
QString SettingsFileFor(const QString& programFile);

// The file in the user's configuration folder: <configHome>/krvconfig/krvconfig.INI.
QString UserSettingsFile(const QString& configHome);

// `xdgConfigHome` when it is an absolute path, else `home`/.config.
QString ConfigHomeFrom(const QString& xdgConfigHome, const QString& home);

// ConfigHomeFrom($XDG_CONFIG_HOME, $HOME); for root always root's own home/.config from the user
// database, whatever the environment says.
QString UserConfigHome();

// Whether `folder` is one of the system's (/usr, /bin, /sbin, /lib…, /etc, /opt, /var, /boot,
// /snap or below, or / itself), after resolving links.
bool IsSystemFolder(const QString& folder);

// Why the settings cannot be kept at `besideFile` beside the program, or empty when they can: the
// name is taken by something other than a regular file (a folder, a link), the folder is a
// system folder, the folder or the file may not be trusted (statefile::UntrustedPlaceReason), or
// the folder cannot be written to.
QString SettingsBesideRefusal(const QString& besideFile);
// SettingsBesideRefusal(besideFile) is empty.
bool CanKeepSettingsAt(const QString& besideFile);

// The settings file of the program file `programFile`: SettingsFileFor(programFile) when
// canKeepAt says so of it, else UserSettingsFile(configHome).
QString ChooseSettingsFile(const QString& programFile, const QString& configHome,
                           const std::function<bool(const QString& besideFile)>& canKeepAt);

// ChooseSettingsFile for this program, the user's configuration folder and CanKeepSettingsAt.
QString SettingsFilePath();

// Applies the saved choices to the controls; run after the port list is filled and before the
// page is laid out for the interface. No file needs to exist. What is missing or unusable falls
// back, each value on its own:
// - INTERFACE_TYPE: missing or not a number selects RS-232; a number other than 0 or 1 leaves
//   ComboBox1 without a selection.
// - COM_PORT, BAUD_RATE: the item equal to the value (letter case counts) is selected, else the
//   first item; an empty list stays without a selection. A stored port that is not in the list
//   (a USB adapter not plugged in at start-up) is still remembered: the save writes it back
//   unless the user picks a port in ComboBox2 meanwhile.
// - ETHER_IP, ETHER_PORT: shown exactly as stored, without any check (a bad value surfaces when
//   connecting); a stored text longer than the edit's typing limit is shown whole.
// Missing ETHER_IP / ETHER_PORT give "192.168.0.100" / "62002".
void LoadConnectionSettings(const ConnectionControls& controls, const QString& path);

// Writes the five keys in the order above, each with its own write of the file. A write that
// fails (a value the format cannot hold) ends the save silently: that key and the ones after it
// keep their old values in the file, and no message is shown, since the window is closing and
// the user can do nothing about it. A file that cannot be written at all (folder not writable,
// name taken by a folder or a link) is left as it is, as silently. The folder of the user's
// configuration file is made (mode 0700) when it is missing.
void SaveConnectionSettings(const ConnectionControls& controls, const QString& path);
