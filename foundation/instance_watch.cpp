// The instance watch of the tray and work processes.
#include "instance_watch.h"

#include "app_instance_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QVector>

TInstanceWatch::TInstanceWatch(QObject* aParent)
    : TStoppableThread(aParent)
    , fMarkerNames{TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Config),
                   TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_Global_Host_Agent)}
{
}

TInstanceWatch::~TInstanceWatch()
{
    requestStop();
    wait();
}

void TInstanceWatch::run()
{
    int deadChecks = 0;
    // The heartbeat each marker showed at the previous check: one that moved since is alive after one reading.
    QVector<qint64> heartbeats(fMarkerNames.size(), 0);
    while (pause(CheckInterval)) {
        bool alive = false;
        // Every marker is probed on every check, even after one was found alive.
        for (int i = 0; i < fMarkerNames.size(); ++i)
            alive = TAppInstanceThread::isMutexAliveSince(fMarkerNames.at(i), ProbeTimeout, heartbeats[i]) || alive;
        if (isStopRequested())
            return;
        deadChecks = alive ? 0 : deadChecks + 1;
        emit checked(alive);
        if (deadChecks >= DeadChecksToQuit) {
            emit allMarkersDead();
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
            return;
        }
    }
}
