// Where this user's local endpoints live: a folder that no other user can enter, so that no one can take a name first.
#pragma once

#include <QString>
#include <QtGlobal>

// Every role maps an endpoint name to its path here and nowhere else. A host service decides the folder once, at
// its start (THostLinkFolder), and every process it starts inherits that decision through the environment; such a
// process takes the folder handed to it and never chooses again, so one host's processes meet in one folder
// whatever folders appear later. A process started outside any host chooses on every call.
class TLocalEndpoint
{
public:
    // Names, in the environment, the folder that a host service hands to the processes it starts.
    static const char* const FolderVariable;

    // The folder for this user's endpoints. A folder handed down (FolderVariable) is taken as it is or not at all.
    // Otherwise choice(); when that is refused, the folder that a live host service made for itself
    // (liveHostFolder()), so that a process started by hand still finds such a host. Whichever it is must be a
    // folder, not a link, owned by this user, mode 0700. Empty when none is: a warning line says which folder and
    // why, once per cause.
    static QString folder();
    // The folder a process chooses by itself, whatever was handed down: the runtime folder (XDG_RUNTIME_DIR) when
    // it is set and exists, otherwise ownFolder(), made 0700 when missing. aWhy says why it is no private folder
    // (whyNotPrivate(), or why it could not be made), empty when it is one.
    static QString choice(QString& aWhy);
    // This user's folder in the temporary folder (TMPDIR): "qov-links-" + uid; empty when TMPDIR names no
    // folder that exists and is not an absolute path either.
    static QString ownFolder();
    // A folder that a host service made for itself beside ownFolder() and still holds (THostLinkFolder), private;
    // the first by name when there are several, empty when there is none.
    static QString liveHostFolder();
    // The path of endpoint aName: a bare name goes into folder(); an absolute path is taken as it is (as the
    // framework does). Empty when the name has no private place: it is empty, the folder was refused, or it
    // holds a separator without being a path.
    static QString path(const QString& aName);
    // Why aFolder is no private folder of this user ("owned by uid N", "mode 0755", "a link", "not a folder",
    // "cannot be reached: ..."); empty when it is one.
    static QString whyNotPrivate(const QString& aFolder);
};

// The folder of one host service's local endpoints and of every process it starts, decided before anything listens:
// choice() when it is private; otherwise a fresh folder that only this user can enter, made beside ownFolder()
// (ownFolder() + "-" + six random characters), so that a neighbour who made or opened the usual folder costs
// nothing. A folder made here is locked for as long as this object lives: another process tells a live host's folder
// by that lock, and folders of this user that a host which died left behind (private, unlocked) are removed here
// before the choice. The decision is put in the environment (FolderVariable) for every child to inherit; when no
// private folder can be had at all, the refused one is handed down, so that children refuse it too rather than
// choose another.
// Owner: the host service's start-up, made on the main thread before the event loop and before any link, and kept
// for the whole role. Stop request: none. Awaited by: nobody; its end removes the folder it made, with whatever
// endpoints are left in it, once the host's links are gone.
class THostLinkFolder
{
public:
    THostLinkFolder();
    ~THostLinkFolder();
    Q_DISABLE_COPY(THostLinkFolder)

    // The folder handed down; empty when there was nothing to hand down (no temporary folder).
    QString path() const { return fPath; }
    // True when this object made the folder, and so holds and removes it.
    bool isOwn() const { return fLock >= 0; }

private:
    // Removes every folder of this user beside ownFolder() that a host made and no live host holds; only what
    // is not a folder inside it is removed with it (a folder that still holds one stays).
    static void removeLeftovers();

    QString fPath;
    // The descriptor of the folder made here, which holds its lock.
    int fLock = -1;
};

// Warnings that every try of a link would repeat (a name another user holds, a peer of another user) are
// written once per cause for the whole process: a stranger who keeps a name cannot fill the log.
class TLocalLinkWarnings
{
public:
    // Writes aLine to the warning stream the first time aCause is given; later calls with the same cause write
    // nothing. At most MaxCauses causes are remembered; past them, new causes are not written either.
    static void write(const QString& aCause, const QString& aLine);

    static constexpr int MaxCauses = 4096;
};
