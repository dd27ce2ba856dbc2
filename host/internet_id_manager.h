// The Internet-ID manager: the settings in force, the standing control connection and the check-IP map.
#pragma once

#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

#include "check_ip_map.h"
#include "host_opt.h"
#include "stoppable_thread.h"

class TConnectionRoad;
class TInternetIdCtrlThread;
class TInternetIdWorkThread;
class TMySocketBase;

// One process-wide instance lives in the main thread. It owns the control threads: it starts them, restarts
// one as soon as it finishes (unless a stop was asked for) and deletes them; a stop waits on the threads
// themselves, so any thread may ask for it, the main thread included. It starts the work connections too and
// keeps them listed until they end, so that none outlives it unseen. Relayed viewers go to the road that the
// host module gives it; without one a work connection ends after its exchange.
class TInternetIdManager : public QObject
{
    Q_OBJECT
public:
    explicit TInternetIdManager(QObject* aParent = nullptr);
    ~TInternetIdManager() override;

    void setSettings(THostOptInternetId& aSettings);
    // Nothing happens while a control connection is listed or the manager is disabled.
    void startIdConnection();
    // Returns once every control thread has ended and left the list; a thread in a connect attempt ends with
    // that attempt.
    void stopIdConnection();

    // The road of relayed viewers; aRoad outlives every work connection that may still reach it (the owner
    // gives it up with unsetRoad and then ends the work connections).
    void setRoad(TConnectionRoad* aRoad);
    // Gives aRoad up, when it is the road set.
    void unsetRoad(const TConnectionRoad* aRoad);
    // Runs the road on a relayed viewer's connection, on the calling work connection's thread; false when there
    // is no road.
    bool serveRelayed(TMySocketBase& aSocket);

    // A work connection for one announced viewer, listed before its thread starts, so that a stop that comes
    // meanwhile still finds it.
    void startWorkConnection(bool aDefaultServer, const QString& aAddress, int aPort, const QString& aPinHash);
    // Ends every running work connection (the viewer connection it carries included) and waits up to
    // aTimeoutMs for their threads to let go; true when all did. For the host's shut-down, once the road is unset.
    bool stopWorkConnections(int aTimeoutMs);
    // A work thread leaves the list as the last thing it does with the manager.
    void removeWorkThread(TInternetIdWorkThread* aThread);

    bool getActive();
    bool getEnabled();
    bool getConnected();
    bool getConnecting();
    QString getInternetId();

    // How long the manager's end waits for work connections that are still running.
    static constexpr int WorkStopTimeoutMs = 20000;

    static constexpr int MaxCheckIpTextLength = TCheckIpMap::MaxTextLength;
    static constexpr int MaxCheckIpEntries = TCheckIpMap::MaxEntries;
    static constexpr int MaxCheckIpTotalLength = TCheckIpMap::MaxTotalLength;

    // The check-IP map under fMutex; aSource is the network of the peer that stores the pair (TCheckIpMap).
    bool setCheckIpValue(const QString& aKey, const QString& aValue, const QString& aSource = QString());
    // A relay key's value, or empty when the key is not held (aFound tells).
    QString checkIpValue(const QString& aKey, bool* aFound = nullptr);
    void clearCheckIpMap();

    THostOptInternetId fSettings;
    // Guards every member, the check-IP map included.
    QRecursiveMutex fMutex;
    // Set in the settings process so that it never connects; nothing clears it.
    std::atomic<bool> fDisabled { false };
    // Relay key to the value a viewer stored for it.
    TCheckIpMap fCheckIpMap;

private:
    using TCtrlThreadPtr = std::shared_ptr<TInternetIdCtrlThread>;

    // The caller holds fMutex. Returns the thread listed but not started.
    TInternetIdCtrlThread* initCtrlThread(QString aRedirectAddress);
    // Runs on the main thread when a control thread has finished.
    void ctrlThreadFinishedHandler(const std::weak_ptr<TInternetIdCtrlThread>& aThread);
    // Takes aThread off the list; true when it was still listed.
    bool unlist(const TInternetIdCtrlThread* aThread);

    // Set by stopIdConnection, cleared by startIdConnection: a control connection that ends is not restarted.
    bool fStopRequested = false;
    std::vector<TCtrlThreadPtr> fCtrlThreads;
    // Work threads from their start on; each leaves the list before it finishes, so a listed one is never freed.
    std::vector<TInternetIdWorkThread*> fWorkThreads;
    // Woken whenever a work thread leaves the list.
    TStopSignal fWorkThreadLeft;
    TConnectionRoad* fRoad = nullptr;
};
