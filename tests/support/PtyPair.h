#pragma once
// A pseudo-terminal pair for the serial tests: the component opens the slave side by its path,
// the test plays the printer on the master side.

#include <QByteArray>
#include <functional>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool isOpen() const { return master_ >= 0; }
    const QByteArray& slavePath() const { return slavePath_; }
    int master() const { return master_; }

    // Writes all of bytes to the master side (the component receives them).
    bool peerWrite(const QByteArray& bytes);
    // Reads from the master side until `count` bytes came or `timeoutMs` passed.
    QByteArray peerRead(int count, int timeoutMs = 5000);
    // Closes the master side: the slave sees a hang-up.
    void hangUp();

private:
    int master_ = -1;
    QByteArray slavePath_;
};

// Waits, WITHOUT running the event loop, until done() holds or timeoutMs passed (used where a
// notification must not be handled yet). Returns done()'s last value.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);
