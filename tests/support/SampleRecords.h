#pragma once
// Parameter sets as printers hold them, for the tests of the records, the pages and the window:
// each sample is named for what it shows.

#include "printer/Records.h"

// A user's set 1 with a value of its own in every field (some at the ends of their ranges), so
// that an encoded record shows where each field went.
inline Set1Record sampleSet1() {
    return {.characterSpacing = 7,
            .font = 2,
            .characterHeight = 3,
            .characterWidth = 8,
            .bold = 1,
            .underline = 0,
            .reverse = 1,
            .lineSpacing = 0x1234,
            .alignment = 1,
            .leftMargin = 65535,
            .printAreaWidth = 576,
            .upsideDown = 1,
            .tabPositions = {8, 16, 200},
            .hriPosition = 3,
            .hriFont = 1,
            .barcodeHeight = 255,
            .barcodeModuleWidth = 5};
}

// A user's sets as the settings pages show them: every value one that their lists and edits hold
// as it is; the network block with another maker's MAC prefix.
inline RecordBytes shownSet1() {
    return encodeSet1Record({.characterSpacing = 12,
                             .font = 2,
                             .characterHeight = 8,
                             .characterWidth = 2,
                             .bold = 1,
                             .underline = 1,
                             .reverse = 0,
                             .lineSpacing = 30,
                             .alignment = 2,
                             .leftMargin = 999,
                             .printAreaWidth = 512,
                             .upsideDown = 1,
                             .tabPositions = {4, 9, 250},
                             .hriPosition = 3,
                             .hriFont = 1,
                             .barcodeHeight = 80,
                             .barcodeModuleWidth = 3});
}
inline Set2PrinterRecord shownSet2Printer() {
    return {.speedCode = 3, // 38400: cap 101
            .flowControl = 2,
            .contrast = 42,
            .autoLineFeed = 0,
            .powerOnMessage = 1,
            .autoCutter = 1,
            .maxPrintSpeed = 90,
            .noPreload = 0,
            .buzzer = 17,
            .paperNearEndOff = 1};
}
inline RecordBytes shownSet2Network() {
    RecordBytes record{};
    const std::uint8_t head[] = {
        0x02, 0x01, 0x00, 0x00, 0xEF, 0xCD, 0x0A, 0x99, // MAC 01 02 99 0A CD EF
        4,    3,    2,    1,    0xFF, 0xFF, 0xFF, 0xFF, // 1.2.3.4, port -1
        254,  0,    0,    10,   0,    240,  255,  255}; // gw, mask
    std::copy(std::begin(head), std::end(head), record.begin());
    return record;
}

// Values that the pages' lists and edits cannot hold as they are: list codes no item stands
// for, numbers longer than their edit's typing limit.
inline Set1Record unusualSet1() {
    return {.characterSpacing = 100,
            .font = 5,
            .characterHeight = 9,
            .characterWidth = 0,
            .lineSpacing = 1000,
            .alignment = 3,
            .leftMargin = 40000,
            .printAreaWidth = 500,
            .upsideDown = 2,
            .tabPositions = {8, 200},
            .hriPosition = 4,
            .hriFont = 3,
            .barcodeHeight = 200,
            .barcodeModuleWidth = 3};
}
inline Set2PrinterRecord unusualSet2Printer() {
    return {.speedCode = 12,
            .flowControl = 3,
            .contrast = 50,
            .autoLineFeed = 1,
            .maxPrintSpeed = 100,
            .buzzer = 17};
}
inline Set2NetworkRecord unusualSet2Network() {
    Set2NetworkRecord network = set2NetworkDefaults();
    network.mac[3] = 0x12;
    network.ipAddress = 0x7F000001;
    network.port = 100000;
    network.gateway = 0x7F0000FE;
    return network;
}
