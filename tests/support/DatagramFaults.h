#pragma once
// What a bad network does to datagrams, as UdpRelay (UdpRelay.h) plays it: loses, duplicates,
// delays and reorders them, each by its own rate drawn from a seeded generator, so that a row of
// a test's table is the same network every time it runs.
//
// kNetworkFaultTable is the table the flash tests pass their loaders through: every row is a
// network a printer may be behind; a loader must never report a success that is not one over
// any of them. The rows without loss are networks a loader must come through; over a lossy one
// it may fail, naming the block it stopped at.

#include <vector>

struct DatagramFaults {
    double drop = 0.0;      // a datagram is lost
    double duplicate = 0.0; // a datagram is sent twice (each copy with a delay of its own)
    double reorder = 0.0;   // a datagram is held back until the next one has gone (or 50 ms)
    int delayMinMs = 0;     // each datagram, each copy, leaves after a delay drawn from
    int delayMaxMs = 0;     // [delayMinMs, delayMaxMs]
    // Deterministic loss besides the rate: every dropEvery-th datagram is lost, counted from 1,
    // starting at datagram dropFrom (0: none).
    int dropEvery = 0;
    int dropFrom = 1;
    unsigned seed = 1;

    bool lossy() const { return drop > 0.0 || dropEvery > 0; }
};

struct NamedDatagramFaults {
    const char* name;
    DatagramFaults faults; // both directions (each draws from a generator of its own)
};

inline DatagramFaults datagramFaults(double drop, double duplicate, double reorder, int delayMaxMs,
                                     unsigned seed) {
    DatagramFaults faults;
    faults.drop = drop;
    faults.duplicate = duplicate;
    faults.reorder = reorder;
    faults.delayMaxMs = delayMaxMs;
    faults.seed = seed;
    return faults;
}

inline const std::vector<NamedDatagramFaults> kNetworkFaultTable = {
    {"clean", datagramFaults(0, 0, 0, 0, 1)},
    {"delay 0-20 ms", datagramFaults(0, 0, 0, 20, 2)},
    {"duplicate 10 %", datagramFaults(0, 0.10, 0, 2, 3)},
    {"duplicate 50 %, delay 0-10 ms", datagramFaults(0, 0.50, 0, 10, 4)},
    {"reorder 20 %", datagramFaults(0, 0, 0.20, 0, 5)},
    {"duplicate 10 %, reorder 10 %", datagramFaults(0, 0.10, 0.10, 2, 6)},
    {"duplicate 10 %, reorder 10 %, seed 7", datagramFaults(0, 0.10, 0.10, 2, 7)},
    {"drop 1 %", datagramFaults(0.01, 0, 0, 0, 8)},
    {"drop 5 %", datagramFaults(0.05, 0, 0, 0, 9)},
    {"drop 5 %, duplicate 10 %, reorder 10 %, delay 0-10 ms",
     datagramFaults(0.05, 0.10, 0.10, 10, 10)},
};
