// Many peers at once against the host's viewer port, each from a network of its own: a crowd that keeps its
// places on the road, and a burst of connections that all arrive together.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>
#include <thread>

#include "wake_descriptor.h"

namespace qovtest {

// Listen-queue overflows in this process's network namespace so far (TcpExt ListenOverflows): connections the
// kernel could not queue for a listener, each left to its peer's SYN retries; -1 when unreadable.
qint64 listenOverflows();

// The local address of peer aIndex of a crowd: 127.aSecond.x.y, every peer in a /24 of its own.
QString crowdAddress(int aSecondOctet, int aIndex);

// The road's preamble of an authentication channel (protocol version 7, cascade 0, type 3) and a new session-id
// line, as a viewer opens a logon.
QByteArray logonOpening();

// Peers that each hold one connection to the host, as someone with many networks who keeps the road full: each
// connects again when the host has closed its connection, after aPaceMs on average. They send aOpening once
// connected (nothing: they hold an idle place) and then only read. They run on a thread of their own until the
// object goes.
class RoadCrowd
{
public:
    RoadCrowd(quint16 aPort, int aPeers, int aSecondOctet, const QByteArray& aOpening = QByteArray(),
              int aPaceMs = 100);
    ~RoadCrowd();
    RoadCrowd(const RoadCrowd&) = delete;
    RoadCrowd& operator=(const RoadCrowd&) = delete;

    // Connections the host has closed so far (each was made again).
    int closedByHost() const { return fClosed.load(); }
    // Peers whose connection is made and open right now.
    int connected() const { return fConnected.load(); }

private:
    void run();
    qint64 jitteredPaceUs() const;

    const quint16 fPort;
    const int fPeers;
    const int fSecondOctet;
    const QByteArray fOpening;
    const int fPaceMs;
    std::atomic<bool> fStop { false };
    std::atomic<int> fClosed { 0 };
    std::atomic<int> fConnected { 0 };
    TWakeDescriptor fWake;
    std::thread fThread;
};

// aConnections logons that connect at once, each from a network of its own: the road's preamble as soon as the
// connection is made, the host's first word (0: no such session), the request 0 (the session only, no logon) and
// the host's last word, which ends it. Times count from each connect() call.
struct RoadBurst
{
    int connections = 0;
    // The host's first word came (connect to first answer in firstAnswerUs, in the order they came).
    int answered = 0;
    // Both words came, each 0, and then the host's close.
    int served = 0;
    // The host closed the connection before its first word.
    int closedUnanswered = 0;
    // Still waiting for a word or the close when the bound ran out.
    int stalled = 0;
    // A connect that the kernel refused or that failed otherwise.
    int connectFailed = 0;
    QVector<qint64> firstAnswerUs;

    // The aPercent percentile of firstAnswerUs, in milliseconds; -1 without answers.
    double percentileMs(double aPercent) const;
};
RoadBurst runRoadBurst(quint16 aPort, int aConnections, int aSecondOctet, int aBoundMs);

} // namespace qovtest
