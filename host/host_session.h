// One logged-on viewer (a session) and the screen channels it runs (its modes).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <QDomElement>
#include <QList>
#include <QMutex>
#include <QString>

#include "my_xml_base.h"
#include "version.h"

// A mode's closed flag: read without a lock, and setting it tells the mode's owner at once, on the setting
// thread, so that the owner waits for it instead of looking in rounds.
class TModeClosedFlag
{
public:
    TModeClosedFlag() = default;
    Q_DISABLE_COPY(TModeClosedFlag)

    TModeClosedFlag& operator=(bool aClosed);
    bool load() const { return fClosed.load(); }
    operator bool() const { return load(); }
    // What setting the flag to true calls; set by the owner before the mode is listed, and cleared (or the mode
    // gone) once it has left the list. Null: nobody is told.
    void setOnClose(std::function<void()> aOnClose);

private:
    std::atomic<bool> fClosed {false};
    QMutex fOnCloseLock;
    std::function<void()> fOnClose;
};

// One screen channel of a session. The channel owns the mode; setting `closed` asks it to end.
class THostSessionMode : public TMyXmlBaseWithId
{
public:
    static constexpr qint32 ModeRemoteDesktop = 1;

    THostSessionMode();
    ~THostSessionMode() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    qint32 mode = 0;
    qint64 started_mark = 0;
    TModeClosedFlag closed;
};

// A logged-on viewer, named by the session id the viewer quotes on every channel.
class THostSession : public TMyXmlBaseWithId
{
public:
    THostSession();
    ~THostSession() override;
    THostSession(const THostSession&) = delete;
    THostSession& operator=(const THostSession&) = delete;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    // Closes every mode and marks the session ended now.
    void deleteSession();
    void closeAllModes();
    // The mode stays owned by its channel; listing the same object twice is refused.
    void addSessionMode(THostSessionMode& aMode);
    // Exact id match; the mode object is not freed.
    void deleteSessionMode(QString aId);
    THostSessionMode* getSessionModeById(QString aId);
    void clearModes();

    bool isDeleted() const { return deletedTime.load() != 0; }

    // Wall-clock ms when the session ended; 0 while it is live.
    std::atomic<qint64> deletedTime { 0 };
    quint32 keyHandle = 0;
    TVersion peerVersion;
    bool is_direct_connection = false;
    QString ip;
    QList<THostSessionMode*> modes;
    qint64 started_time = 0;
    // Refreshed by the keep-alive command on another thread than the expiry reads it.
    std::atomic<qint64> lastActivity { 0 };

private:
    // Modes this session created while reading a snapshot; registered modes belong to their channels.
    std::vector<std::unique_ptr<THostSessionMode>> fReadModes;
};
