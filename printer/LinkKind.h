#pragma once
// The two ways the configurator reaches a printer. The connection page maps its interface
// selector to one of these; everything past the page (the open link, the reconnect pause after a
// set-2 change, the speed cap of the settings pages) speaks of the link, never of a list index.

enum class LinkKind {
    Serial, // RS-232: the printer's serial port, at the chosen line speed and flow control
    Tcp,    // Ethernet: the printer's TCP port
};
