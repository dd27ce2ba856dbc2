// The Internet-ID server list and the server editor: the list's model and the editor's rules on their own, and
// both windows driven by real X input under Xvfb.
#include <QtTest>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDomDocument>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleOptionGroupBox>
#include <QToolBar>
#include <QTreeWidget>
#include <QWindow>

#include "fm_server_add_edit.h"
#include "fm_server_list.h"
#include "window_support.h"

using qovtest::TMessageBoxAnswer;
using qovtest::TMessageBoxSeen;
using qovtest::TModalWatch;
using qovtest::TXInput;
using qovtest::kUiWaitMs;
using qovtest::typeInto;

namespace {

// Expected editor messages, shared by the model-level table in entryCheck_data and the windowed
// refusal tests so that both compare against the same wording.
const QString kNoAddress = QStringLiteral("Enter the address of the server.");
const QString kAddressSpaces = QStringLiteral("The server address cannot contain spaces.");
const QString kBadPort = QStringLiteral("The port must be a number from 1 to 65535.");

// Settings with entries "A", "B", ... whose ids are given ("" for an entry read without id).
void fillSettings(THostOptInternetId& aSettings, const QStringList& aIds, const QString& aSelectedId)
{
    // Emptied first so server_list holds only the entries built below, in the order of aIds.
    aSettings.clearServerList();
    // The letter sets each entry's name, address and port. Entry i gets name 'A'+i, address in
    // lower case plus ".relay.test", and port 6000+i. So the second entry is "B", "b.relay.test",
    // 6001, which is the "b.relay.test:6001" that rowsShowTheDefaultServerFirst expects.
    char name = 'A';
    for (const QString& id : aIds) {
        // Each entry is created with new and appended to the settings' own list, so the tests can
        // reach it later through server_list.at(i).
        auto* entry = new THostOptInternetIdServerEntity();
        entry->id = id;
        entry->host_name = QString(QLatin1Char(name));
        entry->host_address = QString(QLatin1Char(name)).toLower() + QStringLiteral(".relay.test");
        entry->port = 6000 + (name - 'A');
        aSettings.server_list.append(entry);
        ++name;
    }
    // The selection may name an id that is not in aIds; openingPicksCurrentRow_data uses this to
    // test ids that are missing or differ in letter case.
    aSettings.selected_server_id = aSelectedId;
    // Set so the settings look like a full Internet-ID configuration; no test in this document
    // reads these two fields back.
    aSettings.internet_id = QStringLiteral("123456789012");
    aSettings.use_internet_id = true;
}

// Serializes the settings to bytes so a test can prove by byte equality that nothing in them
// changed. This is how closingReportsTheOutcome and changesKeepTheRightRowCurrent check that the
// list worked on its own copy.
QByteArray documentOf(THostOptInternetId& aSettings)
{
    QByteArray bytes;
    aSettings.serialize(bytes);
    return bytes;
}

// Builds a screenshot name that is unique per data row. With the "selected entry" row of
// listOpensOnItsSettings and aWhat "open", the name is "server_list-open-selected entry". Without
// a data tag it is just the prefix plus aWhat.
QString screenshotName(const char* aWhat)
{
    QString name = QStringLiteral("server_list-") + QLatin1String(aWhat);
    if (QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromUtf8(QTest::currentDataTag());
    return name;
}

// A list window shown as the Internet-ID window shows it, closed and gone when the test ends.
class TOpenList
{
public:
    // The slot below writes into this object. For that reason the destructor closes the window and
    // waits up to kUiWaitMs for the QPointer to clear before the object goes away.
    explicit TOpenList(THostOptInternetId& aSettings)
        : fList(new TfmServerList(aSettings))
    {
        // What the caller learns, read while the window still exists.
        QObject::connect(fList.data(), &TfmServerList::onCloseForm, [this](TfmServerList& aForm) {
            // Counted rather than flagged so closingReportsTheOutcome can check that closing
            // reports exactly once, even after the window is deleted.
            ++fCloses;
            fResult = aForm.modalResult();
            fModified = aForm.isModified();
            fSelectedId = aForm.settings().selected_server_id;
            fEntries = aForm.settings().server_list.size();
        });
    }
    // Tests that close the list themselves leave fList null here, and then nothing is done. The
    // result of the wait is dropped on purpose, because a destructor cannot fail a test.
    ~TOpenList()
    {
        if (fList) {
            fList->close();
            (void)QTest::qWaitFor([this] { return fList.isNull(); }, kUiWaitMs);
        }
    }

    // Shows the window the way it is shown in use, then waits until it is the active window. A
    // false return lets the caller's QVERIFY stop the test before any X input is sent to a window
    // that is not yet there.
    bool show()
    {
        fList->showModal();
        return qovtest::showActive(fList);
    }
    TfmServerList* list() const { return fList; }
    // Widgets are found by object name. findChild returns nullptr when the name is absent, and a
    // later use then fails the test.
    QTreeWidget* tree() const { return fList->findChild<QTreeWidget*>(QStringLiteral("twServers")); }
    QAction* action(const char* aName) const { return fList->findChild<QAction*>(QLatin1String(aName)); }
    // The button the toolbar made for the action, so a click lands where a user would click. This
    // checks the real button rather than triggering the action directly.
    QWidget* toolButton(const char* aName) const
    {
        return fList->findChild<QToolBar*>(QStringLiteral("toolBar"))->widgetForAction(action(aName));
    }
    QPushButton* button(QDialogButtonBox::StandardButton aWhich) const
    {
        return fList->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(aWhich);
    }
    // indexOfTopLevelItem returns -1 when there is no current item, which
    // okStoresTheCurrentRowAsSelection_data also uses at the model level.
    int currentRow() const { return tree()->indexOfTopLevelItem(tree()->currentItem()); }

    // Returns false for a row that does not exist, so the test fails instead of clicking empty
    // space. visualItemRect is in viewport coordinates, which is why the click goes to the
    // viewport and not to the tree itself.
    bool clickRow(int aRow, bool aDouble = false) const
    {
        QTreeWidgetItem* item = tree()->topLevelItem(aRow);
        if (!item)
            return false;
        const QPoint at = tree()->visualItemRect(item).center();
        return aDouble ? TXInput::doubleClick(tree()->viewport(), at) : TXInput::click(tree()->viewport(), at);
    }

    // fResult and fEntries start at -1 so a test can tell "never reported" apart from a real
    // result of 0 entries or Cancel.
    QPointer<TfmServerList> fList;
    int fCloses = 0;
    int fResult = -1;
    bool fModified = false;
    QString fSelectedId;
    int fEntries = -1;
};

// The editor's widgets.
struct TEditorParts
{
    // Collects the editor's widgets by object name. editor is null if the window is not a
    // TfmServerAddEdit. portText is the spin box's inner line edit, and typing into it is how the
    // tests enter a port as a user would.
    explicit TEditorParts(QWidget* aEditor)
        : editor(qobject_cast<TfmServerAddEdit*>(aEditor))
        , name(aEditor->findChild<QLineEdit*>(QStringLiteral("leName")))
        , address(aEditor->findChild<QLineEdit*>(QStringLiteral("leAddress")))
        , port(aEditor->findChild<QSpinBox*>(QStringLiteral("sbPort")))
        , portText(port->findChild<QLineEdit*>())
        , reset(aEditor->findChild<QPushButton*>(QStringLiteral("pbReset")))
        , ipv6(aEditor->findChild<QCheckBox*>(QStringLiteral("cbUseIPv6")))
        , pinGroup(aEditor->findChild<QGroupBox*>(QStringLiteral("gbUsePin")))
        , pin(aEditor->findChild<QLineEdit*>(QStringLiteral("lePinCode")))
        , ok(aEditor->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok))
        , cancel(aEditor->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Cancel))
    {
    }

    // The check box in the title of the PIN group.
    bool clickPinSwitch() const
    {
        // A checkable group box draws its check box inside the title and has no child widget for
        // it. So the style option is filled in by hand and the style is asked where
        // SC_GroupBoxCheckBox lies, and the click goes to that rectangle's centre.
        QStyleOptionGroupBox option;
        option.initFrom(pinGroup);
        option.text = pinGroup->title();
        option.lineWidth = 1;
        option.textAlignment = pinGroup->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxCheckBox | QStyle::SC_GroupBoxLabel;
        const QRect box = pinGroup->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxCheckBox,
                                                            pinGroup);
        return TXInput::click(pinGroup, box.center());
    }

    TfmServerAddEdit* editor;
    QLineEdit* name;
    QLineEdit* address;
    QSpinBox* port;
    QLineEdit* portText;
    QPushButton* reset;
    QCheckBox* ipv6;
    QGroupBox* pinGroup;
    QLineEdit* pin;
    QPushButton* ok;
    QPushButton* cancel;
};

// On the box itself: a check box takes clicks only on its box and its label.
bool clickCheckBox(QCheckBox* aCheckBox)
{
    // Clicks half the widget's height from the top-left corner, which lies inside the indicator at
    // the left edge. For a check box 20 pixels high the click is at (10, 10).
    return TXInput::click(aCheckBox, QPoint(aCheckBox->height() / 2, aCheckBox->height() / 2));
}

// Any modal window other than the list itself.
bool isOverTheList(QWidget* aWindow)
{
    // Used as a TModalWatch predicate. The editor, message boxes or any other dialog all match, so
    // any window that opens over the list is caught.
    return !qobject_cast<TfmServerList*>(aWindow);
}

} // namespace

// Model tests build TServerListModel and TServerEditModel directly and call their methods, with no
// window. Window tests show TfmServerList, drive it with real input through TXInput, and handle
// each modal window that opens with a TModalWatch or TMessageBoxAnswer set up before the input
// that opens it.
class TestServerList : public QObject
{
    Q_OBJECT
private slots:
    // The list's model and the editor's rules.
    void openingPicksCurrentRow_data();
    void openingPicksCurrentRow();
    void rowsShowTheDefaultServerFirst();
    void changesKeepTheRightRowCurrent();
    void entriesSharingAnIdAreEditedByTheirRow();
    void okStoresTheCurrentRowAsSelection_data();
    void okStoresTheCurrentRowAsSelection();
    void onlyUserChangesMarkModified();
    void entryCheck_data();
    void entryCheck();
    void refusedFieldsLeaveTheEntry();

    // The windows.
    void listOpensOnItsSettings_data();
    void listOpensOnItsSettings();
    void windowsAsLaidOut();
    void nameColumnShowsItsWidth();
    void addServer_data();
    void addServer();
    void editorRefusesUnusableAddress_data();
    void editorRefusesUnusableAddress();
    void editorRefusesStoredPortOutOfRange_data();
    void editorRefusesStoredPortOutOfRange();
    void editServer_data();
    void editServer();
    void blankNameKeepsOkDisabled_data();
    void blankNameKeepsOkDisabled();
    void removeAsksFirst_data();
    void removeAsksFirst();
    void defaultRowOffersNoEditOrRemove();
    void closingReportsTheOutcome_data();
    void closingReportsTheOutcome();
};

void TestServerList::openingPicksCurrentRow_data()
{
    // currentRow counts the default server as row 0, so entry i of ids is row i+1.
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("selectedId");
    QTest::addColumn<int>("currentRow");

    QTest::newRow("no entries") << QStringList() << QString() << 0;
    QTest::newRow("no entries, an id selected") << QStringList() << QStringLiteral("{a}") << 0;
    // "{b}" is the second entry, so it is row 2.
    QTest::newRow("selected entry") << QStringList{"{a}", "{b}"} << QStringLiteral("{b}") << 2;
    QTest::newRow("selected id not in the list") << QStringList{"{a}"} << QStringLiteral("{zz}") << 0;
    // The letter case differs and no row is picked, so the lookup is expected to be
    // case-sensitive.
    QTest::newRow("selected id in other letter case") << QStringList{"{abc}"} << QStringLiteral("{ABC}") << 0;
    QTest::newRow("nothing selected") << QStringList{"{a}", "{b}"} << QString() << 0;
    // An empty id to keep matches an entry read without id; a later match wins.
    QTest::newRow("entries without id, nothing selected") << QStringList{"", "{b}", ""} << QString() << 3;
}

void TestServerList::openingPicksCurrentRow()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, selectedId);
    QFETCH(int, currentRow);
    THostOptInternetId settings;
    fillSettings(settings, ids, selectedId);

    TServerListModel model(settings);
    // Every model test calls syncList after construction and before reading rows or the current
    // row.
    model.syncList();
    QCOMPARE(model.currentRow(), currentRow);
    // One row per entry, plus the default server row.
    QCOMPARE(model.rows().size(), ids.size() + 1);
    // currentServer is null exactly when the default row is current, and set for any entry row.
    QCOMPARE(model.currentServer() != nullptr, currentRow > 0);
    if (currentRow > 0)
        QCOMPARE(model.currentServer(), settings.server_list.isEmpty() ? nullptr : model.rows().at(currentRow).entry);
    QVERIFY(!model.isModified());
}

void TestServerList::rowsShowTheDefaultServerFirst()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QString());
    TServerListModel model(settings);
    model.syncList();
    // Taken by reference, so it is read straight from the model; nothing changes the model between
    // these checks.
    const QList<TServerListModel::TRow>& rows = model.rows();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).name, QStringLiteral("Default server"));
    QCOMPARE(rows.at(0).address, QStringLiteral("default"));
    // The default row carries the id of the model's defaultEntry but has no entry pointer, because
    // it stands for no item in server_list.
    QCOMPARE(rows.at(0).id, model.defaultEntry().id);
    QVERIFY(rows.at(0).entry == nullptr);
    QVERIFY(model.defaultEntry().isDefaultServer);
    QVERIFY(!model.defaultEntry().id.isEmpty());
    QCOMPARE(rows.at(1).name, QStringLiteral("A"));
    // The address column joins host and port, e.g. "a.relay.test" and 6000 give
    // "a.relay.test:6000".
    QCOMPARE(rows.at(1).address, QStringLiteral("a.relay.test:6000"));
    QCOMPARE(rows.at(2).address, QStringLiteral("b.relay.test:6001"));
    QCOMPARE(rows.at(2).id, QStringLiteral("{b}"));
    // The rows show the model's own copy, never the settings it was given.
    QVERIFY(rows.at(1).entry != settings.server_list.at(0));
}

void TestServerList::changesKeepTheRightRowCurrent()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QStringLiteral("{a}"));
    // A snapshot of the settings handed in, compared at the end to show that add, edit and remove
    // touched only the model's copy.
    const QByteArray given = documentOf(settings);
    TServerListModel model(settings);
    model.syncList();
    QCOMPARE(model.currentRow(), 1);

    // Add: the new entry becomes current.
    THostOptInternetIdServerEntity added;
    added.host_name = QStringLiteral("C");
    added.host_address = QStringLiteral("c.relay.test");
    // The entry is passed without an id. The new row is appended at the end (row 3 after the
    // default row and A, B) and becomes current.
    model.addServer(added);
    QCOMPARE(model.rows().size(), 4);
    QCOMPARE(model.currentRow(), 3);
    QCOMPARE(model.currentServer()->host_name, QStringLiteral("C"));
    QCOMPARE(model.currentServer()->id, added.id);
    QVERIFY(model.isModified());

    // Edit: the edited entry stays current, with its id.
    model.setCurrentRow(2);
    THostOptInternetIdServerEntity edited;
    edited.assign(*model.currentServer());
    edited.host_address = QStringLiteral("b2.relay.test");
    // updateServer takes the entry to change and the new values. The check below shows that the id
    // stays "{b}" while the address column becomes "b2.relay.test:6001".
    model.updateServer(model.currentServer(), edited);
    QCOMPARE(model.currentRow(), 2);
    QCOMPARE(model.rows().at(2).address, QStringLiteral("b2.relay.test:6001"));
    QCOMPARE(model.currentServer()->id, QStringLiteral("{b}"));

    // Remove: the default row becomes current.
    model.removeServer(model.currentServer());
    QCOMPARE(model.rows().size(), 3);
    QCOMPARE(model.currentRow(), 0);
    QVERIFY(model.currentServer() == nullptr);
    // getServerById returns null once the entry is gone from the model's settings.
    QVERIFY(model.settings().getServerById(QStringLiteral("{b}")) == nullptr);

    // The settings the list was given are untouched, and the default server is never among the entries.
    QCOMPARE(documentOf(settings), given);
    QCOMPARE(model.settings().server_list.size(), 2);
    // The default entry's id must not appear anywhere in the serialized model settings, so it is
    // never written out with the entries.
    QVERIFY(!documentOf(model.settings()).contains(model.defaultEntry().id.toUtf8()));
    for (const THostOptInternetIdServerEntity* entry : qAsConst(model.settings().server_list))
        QVERIFY(!entry->isDefaultServer);
}

void TestServerList::entriesSharingAnIdAreEditedByTheirRow()
{
    // A file written by hand may hold entries without ids; each row still stands for its own entry.
    THostOptInternetId settings;
    fillSettings(settings, {"", ""}, QString());
    TServerListModel model(settings);
    model.syncList();
    // Row 2 is "B". The selection flag is set as the window would set it before canEditOrRemove is
    // asked.
    model.setCurrentRow(2);
    model.setSelected(true);
    QVERIFY(model.canEditOrRemove());
    QCOMPARE(model.currentServer()->host_name, QStringLiteral("B"));

    THostOptInternetIdServerEntity edited;
    edited.assign(*model.currentServer());
    edited.host_name = QStringLiteral("B2");
    // Both entries have the id "", so only the entry pointer from currentServer can tell them
    // apart. Entry "A" must stay untouched.
    model.updateServer(model.currentServer(), edited);
    QCOMPARE(model.settings().server_list.at(0)->host_name, QStringLiteral("A"));
    QCOMPARE(model.settings().server_list.at(1)->host_name, QStringLiteral("B2"));

    // Set again so the removal targets "B2" by its row, leaving "A" as the only entry.
    model.setCurrentRow(2);
    model.removeServer(model.currentServer());
    QCOMPARE(model.settings().server_list.size(), 1);
    QCOMPARE(model.settings().server_list.at(0)->host_name, QStringLiteral("A"));
}

void TestServerList::okStoresTheCurrentRowAsSelection_data()
{
    // modalResult is 1 for OK and 0 for Cancel. selectedId is what the model's settings hold
    // afterwards.
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("selectedId");
    QTest::addColumn<int>("modalResult");

    QTest::newRow("OK on an entry") << 2 << true << QStringLiteral("{b}") << 1;
    // OK on the default row or with no current row (-1) stores an empty selection.
    QTest::newRow("OK on the default row") << 0 << true << QString() << 1;
    QTest::newRow("OK with no current row") << -1 << true << QString() << 1;
    // Cancel keeps the selection the list opened with, whatever row is current.
    QTest::newRow("Cancel on another entry") << 2 << false << QStringLiteral("{a}") << 0;
    QTest::newRow("Cancel on the default row") << 0 << false << QStringLiteral("{a}") << 0;
}

void TestServerList::okStoresTheCurrentRowAsSelection()
{
    QFETCH(int, row);
    QFETCH(bool, ok);
    QFETCH(QString, selectedId);
    QFETCH(int, modalResult);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QStringLiteral("{a}"));
    TServerListModel model(settings);
    model.syncList();
    model.setCurrentRow(row);
    if (ok)
        model.accept();
    else
        model.reject();
    QCOMPARE(model.settings().selected_server_id, selectedId);
    QCOMPARE(model.modalResult(), modalResult);
    // In every row the settings handed in keep "{a}", so accept writes only to the model's copy.
    QCOMPARE(settings.selected_server_id, QStringLiteral("{a}"));
}

void TestServerList::onlyUserChangesMarkModified()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QString());
    TServerListModel model(settings);
    model.syncList();
    // setSelected and setCurrentRow stand for changes made by the program, and neither of them
    // marks the model modified.
    model.setSelected(true);
    model.setCurrentRow(1);
    QVERIFY(!model.isModified());
    // selectionChanged stands for the user's own choice and is the call that sets modified.
    model.selectionChanged(true);
    QVERIFY(model.isModified());
    model.clearModified();
    // Removing with a null entry does nothing and must not set the flag again after clearModified.
    model.removeServer(nullptr);
    QVERIFY(!model.isModified());
}

// An empty message means the fields are accepted. Every other row names the first complaint.
void TestServerList::entryCheck_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");

    QTest::newRow("usable") << "Lab" << "relay.test" << "5655" << QString();
    QTest::newRow("IPv6 address") << "Lab" << "2001:db8::7" << "443" << QString();
    // Spaces around the address are accepted, as they are around the port (" 80 "). Only blanks
    // inside the address are refused, and a tab counts as one.
    QTest::newRow("address with surrounding spaces") << "Lab" << "  relay.test " << "5655" << QString();
    QTest::newRow("lowest port") << "Lab" << "relay.test" << "1" << QString();
    QTest::newRow("highest port") << "Lab" << "relay.test" << "65535" << QString();
    QTest::newRow("port with surrounding spaces") << "Lab" << "relay.test" << " 80 " << QString();
    QTest::newRow("blank name") << "  " << "relay.test" << "5655" << QStringLiteral("Enter a name for the server.");
    QTest::newRow("empty address") << "Lab" << "" << "5655" << kNoAddress;
    QTest::newRow("address of spaces") << "Lab" << "   " << "5655" << kNoAddress;
    QTest::newRow("space inside the address") << "Lab" << "relay one.test" << "5655" << kAddressSpaces;
    QTest::newRow("tab inside the address") << "Lab" << "relay\tone" << "5655" << kAddressSpaces;
    QTest::newRow("no port") << "Lab" << "relay.test" << "" << kBadPort;
    QTest::newRow("port 0") << "Lab" << "relay.test" << "0" << kBadPort;
    QTest::newRow("port 65536") << "Lab" << "relay.test" << "65536" << kBadPort;
    QTest::newRow("negative port") << "Lab" << "relay.test" << "-1" << kBadPort;
    // A leading sign is refused even though "+80" could be read as 80.
    QTest::newRow("port with a sign") << "Lab" << "relay.test" << "+80" << kBadPort;
    QTest::newRow("port not a number") << "Lab" << "relay.test" << "http" << kBadPort;
    // Refused although its value would be 80, so the port check looks at more than the numeric
    // value.
    QTest::newRow("port far too long") << "Lab" << "relay.test" << "0000000080" << kBadPort;
}

void TestServerList::entryCheck()
{
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, message);
    TServerEntryFields fields;
    fields.name = name;
    fields.address = address;
    fields.portText = port;
    // check and message are static. check turns the fields into a result code, and message turns
    // that code into the text the user would see.
    QCOMPARE(TServerEditModel::message(TServerEditModel::check(fields)), message);
}

void TestServerList::refusedFieldsLeaveTheEntry()
{
    THostOptInternetIdServerEntity entry;
    entry.host_name = QStringLiteral("Lab");
    entry.host_address = QStringLiteral("lab.relay.test");
    entry.port = 6000;
    entry.use_pin = true;
    entry.pin = QStringLiteral("1111");
    // A model built on an existing entry is not new and titles itself "Edit server: " plus the
    // entry's name.
    TServerEditModel model(&entry);
    QVERIFY(!model.isNew());
    QCOMPARE(model.server().id, entry.id);
    QCOMPARE(model.title(), QStringLiteral("Edit server: Lab"));

    TServerEntryFields fields = model.fields();
    // fields shows the stored port as text, so 6000 becomes "6000".
    QCOMPARE(fields.portText, QStringLiteral("6000"));
    fields.name = QStringLiteral("Changed");
    fields.pin = QStringLiteral("2222");
    fields.portText = QStringLiteral("0");
    // A refused store changes nothing: the name and PIN changed in the same fields are kept back
    // along with the bad port.
    QCOMPARE(model.store(fields), TServerEditModel::BadPort);
    QCOMPARE(model.server().host_name, QStringLiteral("Lab"));
    QCOMPARE(model.server().pin, QStringLiteral("1111"));
    QCOMPARE(model.server().port, 6000);

    fields.portText = QStringLiteral("7000");
    fields.address = QStringLiteral(" new.relay.test ");
    // The accepted store writes every field at once and trims the address, so " new.relay.test "
    // becomes "new.relay.test". The id is kept.
    QCOMPARE(model.store(fields), TServerEditModel::Accepted);
    QCOMPARE(model.server().host_name, QStringLiteral("Changed"));
    QCOMPARE(model.server().host_address, QStringLiteral("new.relay.test"));
    QCOMPARE(model.server().port, 7000);
    QCOMPARE(model.server().pin, QStringLiteral("2222"));
    QCOMPARE(model.server().id, entry.id);
    // The entry handed in changes only when the list copies the editor's entry back.
    QCOMPARE(entry.host_name, QStringLiteral("Lab"));

    // With no entry the model is new. Its entry starts with port 5655, both switches off and empty
    // texts, which the add test sees as the editor's starting state.
    TServerEditModel fresh(nullptr);
    QVERIFY(fresh.isNew());
    QCOMPARE(fresh.title(), QStringLiteral("New server"));
    QCOMPARE(fresh.server().port, 5655);
    QVERIFY(!fresh.server().use_ipv6 && !fresh.server().use_pin);
    QVERIFY(fresh.server().host_name.isEmpty() && fresh.server().host_address.isEmpty() && fresh.server().pin.isEmpty());
}

void TestServerList::listOpensOnItsSettings_data()
{
    // The same rows as the model test, so the window must open on the same current row the model
    // picks.
    openingPicksCurrentRow_data();
}

void TestServerList::listOpensOnItsSettings()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, selectedId);
    QFETCH(int, currentRow);
    THostOptInternetId settings;
    fillSettings(settings, ids, selectedId);

    TOpenList open(settings);
    QVERIFY(open.show());
    QTreeWidget* tree = open.tree();
    QCOMPARE(tree->topLevelItemCount(), ids.size() + 1);
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Default server"));
    QCOMPARE(tree->topLevelItem(0)->text(1), QStringLiteral("default"));
    for (int i = 0; i < ids.size(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i + 1);
        QCOMPARE(item->text(0), settings.server_list.at(i)->host_name);
        // Each entry row keeps its id under IdRole. For the rows without an id this is the empty
        // string.
        QCOMPARE(item->data(0, TfmServerList::IdRole).toString(), ids.at(i));
        // Rows cannot be edited in place; changes go only through the editor window.
        QVERIFY(!(item->flags() & Qt::ItemIsEditable));
    }
    QCOMPARE(open.currentRow(), currentRow);
    // The current row is also selected, so it is highlighted when the list opens.
    QVERIFY(tree->currentItem()->isSelected());
    // Edit and Remove are enabled only when the current row is an entry (row > 0). Add is always
    // enabled.
    QCOMPARE(open.action("actEditServer")->isEnabled(), currentRow > 0);
    QCOMPARE(open.action("actRemoveServer")->isEnabled(), currentRow > 0);
    QVERIFY(open.action("actAddServer")->isEnabled());
    QVERIFY(!open.list()->isModified());
    // saveScreenshot returns the saved file's path, and an empty path means nothing was saved.
    QVERIFY(!qovtest::saveScreenshot(open.list(), screenshotName("open")).isEmpty());
}

void TestServerList::windowsAsLaidOut()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QString());
    TOpenList open(settings);
    TfmServerList* list = open.list();
    QCOMPARE(list->objectName(), QStringLiteral("TfmServerList"));
    QCOMPARE(list->windowTitle(), QStringLiteral("MainWindow"));
    // Size and window flags are checked before showing, while they still hold the values the
    // window was built with.
    QCOMPARE(list->size(), QSize(318, 370));
    QVERIFY(!(list->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(list->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(open.show());
    // Modality and the active modal widget can only be checked once the window is shown.
    QCOMPARE(list->windowModality(), Qt::ApplicationModal);
    QCOMPARE(QApplication::activeModalWidget(), list);
    QVERIFY(!qovtest::saveScreenshot(list, QStringLiteral("server_list-form")).isEmpty());

    QTreeWidget* tree = open.tree();
    QCOMPARE(tree->columnCount(), 2);
    QCOMPARE(tree->headerItem()->text(0), QStringLiteral("Name"));
    QCOMPARE(tree->headerItem()->text(1), QStringLiteral("Address"));
    QCOMPARE(tree->indentation(), 0);
    QVERIFY(!tree->rootIsDecorated());
    QVERIFY(!tree->itemsExpandable());
    QCOMPARE(tree->editTriggers(), QAbstractItemView::NoEditTriggers);
    // This 150-pixel width is what nameColumnShowsItsWidth measures on screen.
    QCOMPARE(tree->header()->defaultSectionSize(), 150);

    auto* toolBar = list->findChild<QToolBar*>(QStringLiteral("toolBar"));
    QVERIFY(toolBar && !toolBar->isMovable() && !toolBar->isFloatable());
    QCOMPARE(list->toolBarArea(toolBar), Qt::TopToolBarArea);
    const QList<QAction*> actions = toolBar->actions();
    QCOMPARE(actions.size(), 3);
    // Expected name, text and shortcut for each toolbar action in order. The loop also checks that
    // each one has an icon that renders at 24 by 24.
    const struct
    {
        const char* name;
        const char* text;
        const char* shortcut;
    } expected[] = {{"actAddServer", "Add...", "Ctrl+N"}, {"actEditServer", "Edit...", "Ctrl+E"},
                    {"actRemoveServer", "Remove", "Del"}};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(actions.at(i)->objectName(), QLatin1String(expected[i].name));
        QCOMPARE(actions.at(i)->text(), QLatin1String(expected[i].text));
        QCOMPARE(actions.at(i)->shortcut(), QKeySequence(QLatin1String(expected[i].shortcut)));
        QVERIFY(!actions.at(i)->icon().pixmap(24, 24).isNull());
    }

    // The editor, once the list no longer blocks other windows; with the PIN on, its field takes part in the tab
    // order.
    list->close();
    // Waits until the list has deleted itself, so its application-modal state no longer blocks the
    // editor shown next.
    QTRY_VERIFY_WITH_TIMEOUT(open.fList.isNull(), kUiWaitMs);
    // Changed on the given settings, which the closed list no longer uses. This turns on the PIN
    // group so the PIN field can take focus.
    settings.server_list.at(0)->use_pin = true;
    TfmServerAddEdit editor(settings.server_list.at(0));
    QCOMPARE(editor.objectName(), QStringLiteral("TfmServerAddEdit"));
    QCOMPARE(editor.size(), QSize(400, 300));
    QVERIFY(qovtest::showActive(&editor));
    TEditorParts parts(&editor);
    QCOMPARE(parts.port->minimum(), 1);
    QCOMPARE(parts.port->maximum(), 65535);
    QVERIFY(parts.port->minimumWidth() >= 75);
    QVERIFY(parts.pinGroup->isCheckable());
    QCOMPARE(parts.pin->echoMode(), QLineEdit::Normal);
    // Focus starts on the address field, so the tab chain below starts from there.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), parts.address, kUiWaitMs);
    // Each Tab must move focus to the next widget in this order, ending in the PIN field inside
    // the checked group.
    const QList<QWidget*> tabOrder{parts.name, parts.port, parts.reset, parts.ipv6, parts.pinGroup, parts.pin};
    for (QWidget* next : tabOrder) {
        QVERIFY(TXInput::key(QStringLiteral("Tab")));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), next, kUiWaitMs);
    }
    QVERIFY(!qovtest::saveScreenshot(&editor, QStringLiteral("server_add_edit-form")).isEmpty());
}

void TestServerList::nameColumnShowsItsWidth()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QString());
    const QString name = QStringLiteral("relay.example.net");
    settings.server_list.at(0)->host_name = name;
    TOpenList open(settings);
    QVERIFY(open.show());
    QTreeWidget* tree = open.tree();
    QTreeWidgetItem* entry = tree->topLevelItem(1);
    QCOMPARE(entry->text(0), name);
    QVERIFY(!qovtest::saveScreenshot(open.list(), QStringLiteral("server_list-name-column")).isEmpty());

    // Painted in a colour of its own, the name's cell shows on the grabbed picture how wide it is drawn.
    const QColor marker(255, 0, 0);
    entry->setBackground(0, marker);
    const QRect row = tree->visualItemRect(entry);
    const QImage shown = tree->viewport()->grab().toImage();
    // first and last hold the leftmost and rightmost columns painted in the marker colour, or -1
    // if none is found.
    int first = -1;
    int last = -1;
    for (int x = 0; x < shown.width(); ++x) {
        // Sampled one pixel below the row's top edge, on one line across the whole viewport.
        if (shown.pixelColor(x, row.top() + 1) == marker) {
            last = x;
            if (first < 0)
                first = x;
        }
    }
    QCOMPARE(first, 0);
    // The painted cell starts at x 0 and spans the full default section size of 150 pixels.
    QCOMPARE(last - first + 1, 150);
    // The address column starts where the name column ends and fills the rest, with no need to scroll.
    QCOMPARE(tree->header()->sectionViewportPosition(1), 150);
    // The address section's end meets the viewport's right edge, so it takes up the remaining
    // width.
    QCOMPARE(tree->header()->sectionViewportPosition(1) + tree->header()->sectionSize(1), tree->viewport()->width());
    QVERIFY(!tree->horizontalScrollBar()->isVisible());
}

void TestServerList::addServer_data()
{
    QTest::addColumn<bool>("byShortcut");
    QTest::newRow("toolbar button") << false;
    QTest::newRow("Ctrl+N") << true;
}

void TestServerList::addServer()
{
    QFETCH(bool, byShortcut);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QStringLiteral("{a}"));
    TOpenList open(settings);
    QVERIFY(open.show());

    // The watch must exist before the trigger below, because the editor opens modally. The
    // callback runs when the editor appears, and a failed QVERIFY inside it only returns from the
    // callback.
    TModalWatch watch(&TModalWatch::isA<TfmServerAddEdit>, [](QWidget* aWindow) {
        TEditorParts parts(aWindow);
        QCOMPARE(aWindow->windowTitle(), QStringLiteral("New server"));
        QCOMPARE(parts.port->value(), 5655);
        // A new server with an empty address and name cannot be confirmed yet.
        QVERIFY(!parts.ok->isEnabled());
        // The name follows the address until the user types a name.
        QVERIFY(typeInto(parts.address, QStringLiteral("relay.example.net")));
        QCOMPARE(parts.name->text(), QStringLiteral("relay.example.net"));
        QVERIFY(parts.ok->isEnabled());
        // With true the field's text is replaced: the port ends up as 6100, not the default with
        // digits added.
        QVERIFY(typeInto(parts.portText, QStringLiteral("6100"), true));
        QVERIFY(clickCheckBox(parts.ipv6));
        QTRY_VERIFY_WITH_TIMEOUT(parts.ipv6->isChecked(), kUiWaitMs);
        QVERIFY(parts.clickPinSwitch());
        QTRY_VERIFY_WITH_TIMEOUT(parts.pinGroup->isChecked(), kUiWaitMs);
        QVERIFY(typeInto(parts.pin, QStringLiteral("4321")));
        qovtest::saveScreenshot(aWindow, screenshotName("add-editor"));
        QVERIFY(TXInput::click(parts.ok));
    });
    // Either path must open the same editor; the data row picks which one.
    QVERIFY(byShortcut ? TXInput::key(QStringLiteral("ctrl+n")) : TXInput::click(open.toolButton("actAddServer")));
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    // Three rows: the default server, A, and the new entry.
    QTRY_COMPARE_WITH_TIMEOUT(open.tree()->topLevelItemCount(), 3, kUiWaitMs);
    // The editor closed through its own OK, not because the watch had to force it closed.
    QVERIFY(!watch.forcedClose());

    TfmServerList* list = open.list();
    QCOMPARE(list->settings().server_list.size(), 2);
    const THostOptInternetIdServerEntity* added = list->settings().server_list.at(1);
    QCOMPARE(added->host_name, QStringLiteral("relay.example.net"));
    QCOMPARE(added->host_address, QStringLiteral("relay.example.net"));
    QCOMPARE(added->port, 6100);
    QVERIFY(added->use_ipv6);
    QVERIFY(added->use_pin);
    QCOMPARE(added->pin, QStringLiteral("4321"));
    // The new entry gets an id of its own that is not empty and differs from the existing "{a}".
    QVERIFY(!added->id.isEmpty() && added->id != QStringLiteral("{a}"));
    QCOMPARE(open.currentRow(), 2);
    QCOMPARE(open.tree()->topLevelItem(2)->text(1), QStringLiteral("relay.example.net:6100"));
    QVERIFY(open.action("actEditServer")->isEnabled());
    QVERIFY(list->isModified());
    QVERIFY(!qovtest::saveScreenshot(list, screenshotName("added")).isEmpty());

    // OK selects the new entry; the settings the list was given stay as they were.
    const QString addedId = added->id;
    QVERIFY(TXInput::click(open.button(QDialogButtonBox::Ok)));
    // Waits for onCloseForm, whose slot in TOpenList records the outcome while the window still
    // exists.
    QTRY_COMPARE_WITH_TIMEOUT(open.fCloses, 1, kUiWaitMs);
    QCOMPARE(open.fResult, 1);
    QVERIFY(open.fModified);
    QCOMPARE(open.fSelectedId, addedId);
    QCOMPARE(open.fEntries, 2);
    QTRY_VERIFY_WITH_TIMEOUT(open.fList.isNull(), kUiWaitMs);
    // The settings handed in still hold one entry and the old selection; the added entry lives
    // only in the list's copy.
    QCOMPARE(settings.server_list.size(), 1);
    QCOMPARE(settings.selected_server_id, QStringLiteral("{a}"));
}

void TestServerList::editorRefusesUnusableAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    QTest::newRow("address left empty") << QString() << kNoAddress;
    QTest::newRow("address of spaces only") << QStringLiteral("   ") << kNoAddress;
    QTest::newRow("space inside the address") << QStringLiteral("relay one.test") << kAddressSpaces;
}

void TestServerList::editorRefusesUnusableAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, message);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QStringLiteral("{a}"));
    TOpenList open(settings);
    QVERIFY(open.show());

    TMessageBoxSeen seen;
    bool answered = false;
    bool stayedOpen = false;
    TModalWatch watch(&TModalWatch::isA<TfmServerAddEdit>, [&](QWidget* aWindow) {
        TEditorParts parts(aWindow);
        QVERIFY(typeInto(parts.name, QStringLiteral("Lab")));
        // The empty case types nothing, so the address field stays empty.
        if (!address.isEmpty())
            QVERIFY(typeInto(parts.address, address));
        // The name was typed first, so typing an address afterwards no longer changes it.
        QCOMPARE(parts.name->text(), QStringLiteral("Lab"));
        {
            TMessageBoxAnswer answer(QMessageBox::Ok, screenshotName("refused"));
            QVERIFY(TXInput::click(parts.ok));
            QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
            // Waits until the message box is gone and the editor is the active modal window again
            // before reading its state.
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeModalWidget(), aWindow, kUiWaitMs);
            answered = !answer.forcedClose();
            seen = answer.seen();
        }
        // The editor must still be open after the refusal, so the user can correct the address.
        stayedOpen = aWindow->isVisible();
        qovtest::saveScreenshot(aWindow, screenshotName("refused-editor"));
        QVERIFY(TXInput::click(parts.cancel));
    });
    QVERIFY(TXInput::click(open.toolButton("actAddServer")));
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeModalWidget(), open.list(), kUiWaitMs);
    QVERIFY(!watch.forcedClose());
    QVERIFY(answered);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.text, message);
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(stayedOpen);
    // Nothing of the refused entry reached the list.
    QCOMPARE(open.tree()->topLevelItemCount(), 2);
    QCOMPARE(open.list()->settings().server_list.size(), 1);
    QVERIFY(!open.list()->isModified());
}

void TestServerList::editorRefusesStoredPortOutOfRange_data()
{
    QTest::addColumn<int>("storedPort");
    QTest::newRow("port 0") << 0;
    QTest::newRow("port 70000") << 70000;
    QTest::newRow("negative port") << -5;
}

void TestServerList::editorRefusesStoredPortOutOfRange()
{
    QFETCH(int, storedPort);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QStringLiteral("{a}"));
    settings.server_list.at(0)->port = storedPort;
    TOpenList open(settings);
    QVERIFY(open.show());

    // A marker that tells apart "the editor never appeared" from the empty text that is expected.
    QString portShown = QStringLiteral("<not seen>");
    QString message;
    int portAfterRefusal = -1;
    TModalWatch watch(&TModalWatch::isA<TfmServerAddEdit>, [&](QWidget* aWindow) {
        TEditorParts parts(aWindow);
        // The box cannot hold the stored port, so it shows none rather than a clamped one.
        portShown = parts.portText->text();
        qovtest::saveScreenshot(aWindow, screenshotName("port-editor"));
        {
            TMessageBoxAnswer answer(QMessageBox::Ok, screenshotName("port-refused"));
            QVERIFY(TXInput::click(parts.ok));
            QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
            message = answer.seen().text;
        }
        // Read after the refusal: the editor's entry still holds the out-of-range port, so a
        // refused OK writes nothing.
        portAfterRefusal = parts.editor->server().port;
        QVERIFY(typeInto(parts.portText, QStringLiteral("7000"), true));
        QVERIFY(TXInput::click(parts.ok));
    });
    // A double click on row 1 opens the editor on entry A, which holds the bad port.
    QVERIFY(open.clickRow(1, true));
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    // Waits for the list's copy to show the corrected port, which happens after the editor's
    // second OK.
    QTRY_COMPARE_WITH_TIMEOUT(open.list()->settings().server_list.at(0)->port, 7000, kUiWaitMs);
    QVERIFY(!watch.forcedClose());
    QCOMPARE(portShown, QString());
    QCOMPARE(message, kBadPort);
    QCOMPARE(portAfterRefusal, storedPort);
    QCOMPARE(open.tree()->topLevelItem(1)->text(1), QStringLiteral("a.relay.test:7000"));
}

void TestServerList::editServer_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("double click") << QStringLiteral("double click");
    QTest::newRow("Return key") << QStringLiteral("Return");
    QTest::newRow("toolbar button") << QStringLiteral("button");
    QTest::newRow("Ctrl+E") << QStringLiteral("ctrl+e");
}

void TestServerList::editServer()
{
    QFETCH(QString, how);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QStringLiteral("{b}"));
    THostOptInternetIdServerEntity* given = settings.server_list.at(1);
    // The user's own text, with markup and the window title's modified mark in it.
    given->host_name = QStringLiteral("Lab [*] <i>relay</i>");
    given->port = 6200;
    given->use_ipv6 = true;
    given->use_pin = true;
    given->pin = QStringLiteral("0042");
    TOpenList open(settings);
    QVERIFY(open.show());
    QCOMPARE(open.currentRow(), 2);

    QString shownTitle;
    TModalWatch watch(&TModalWatch::isA<TfmServerAddEdit>, [&](QWidget* aWindow) {
        TEditorParts parts(aWindow);
        // Read from the native window, where Qt handles a "[*]" placeholder, so the check sees the
        // title as the frame shows it: brackets and markup kept as plain text.
        shownTitle = aWindow->windowHandle()->title();
        QCOMPARE(parts.name->text(), QStringLiteral("Lab [*] <i>relay</i>"));
        QCOMPARE(parts.address->text(), QStringLiteral("b.relay.test"));
        QCOMPARE(parts.port->value(), 6200);
        QVERIFY(parts.ipv6->isChecked());
        QVERIFY(parts.pinGroup->isChecked());
        QCOMPARE(parts.pin->text(), QStringLiteral("0042"));
        QVERIFY(parts.ok->isEnabled());
        qovtest::saveScreenshot(aWindow, screenshotName("edit-editor"));

        // The loaded name counts as not typed: it follows the address until the name is typed into.
        QVERIFY(typeInto(parts.address, QStringLiteral("new.relay.test"), true));
        QCOMPARE(parts.name->text(), QStringLiteral("new.relay.test"));
        // Typing " 2" appends to the loaded name. From then on the name is treated as typed and no
        // longer follows the address.
        QVERIFY(typeInto(parts.name, QStringLiteral(" 2")));
        QVERIFY(typeInto(parts.address, QStringLiteral("next.relay.test"), true));
        QCOMPARE(parts.name->text(), QStringLiteral("new.relay.test 2"));

        // Reset brings back the default port whatever the field held.
        QVERIFY(TXInput::click(parts.reset));
        QTRY_COMPARE_WITH_TIMEOUT(parts.port->value(), 5655, kUiWaitMs);
        QCOMPARE(parts.portText->text(), QStringLiteral("5655"));
        QVERIFY(clickCheckBox(parts.ipv6));
        QTRY_VERIFY_WITH_TIMEOUT(!parts.ipv6->isChecked(), kUiWaitMs);
        QVERIFY(TXInput::click(parts.ok));
    });
    // Return and Ctrl+E go through the key path, because the data row's text is also the key name.
    if (how == QLatin1String("double click"))
        QVERIFY(open.clickRow(2, true));
    else if (how == QLatin1String("button"))
        QVERIFY(TXInput::click(open.toolButton("actEditServer")));
    else
        QVERIFY(TXInput::key(how));
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    // The row's new name is the sign that the editor's values have reached the list.
    QTRY_COMPARE_WITH_TIMEOUT(open.tree()->topLevelItem(2)->text(0), QStringLiteral("new.relay.test 2"), kUiWaitMs);
    QVERIFY(!watch.forcedClose());
    QCOMPARE(shownTitle, QStringLiteral("Edit server: Lab [*] <i>relay</i>"));

    const THostOptInternetIdServerEntity* edited = open.list()->settings().server_list.at(1);
    QCOMPARE(edited->id, QStringLiteral("{b}"));
    QCOMPARE(edited->host_address, QStringLiteral("next.relay.test"));
    // 5655 comes from the Reset click, and IPv6 is off from the check box click. The PIN, which
    // was not touched, keeps "0042".
    QCOMPARE(edited->port, 5655);
    QVERIFY(!edited->use_ipv6);
    QVERIFY(edited->use_pin);
    QCOMPARE(edited->pin, QStringLiteral("0042"));
    QCOMPARE(open.currentRow(), 2);
    QVERIFY(open.list()->isModified());
    // The other entry and the entry handed in are left as they were; only the list's copy of "{b}"
    // changed.
    QCOMPARE(open.list()->settings().server_list.at(0)->host_name, QStringLiteral("A"));
    QCOMPARE(given->host_address, QStringLiteral("b.relay.test"));
}

void TestServerList::blankNameKeepsOkDisabled_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty name") << QString();
    QTest::newRow("name of spaces") << QStringLiteral("   ");
}

void TestServerList::blankNameKeepsOkDisabled()
{
    QFETCH(QString, name);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QStringLiteral("{a}"));
    TOpenList open(settings);
    QVERIFY(open.show());

    bool okWithBlankName = true;
    bool okAfterName = false;
    TModalWatch watch(&TModalWatch::isA<TfmServerAddEdit>, [&](QWidget* aWindow) {
        TEditorParts parts(aWindow);
        QVERIFY(typeInto(parts.address, QStringLiteral("relay.test")));
        // Replaces the name text with the blank value, so only spaces or nothing remain in it.
        QVERIFY(typeInto(parts.name, name, true));
        okWithBlankName = parts.ok->isEnabled();
        qovtest::saveScreenshot(aWindow, screenshotName("blank-name"));
        QVERIFY(typeInto(parts.name, QStringLiteral("x")));
        okAfterName = parts.ok->isEnabled();
        // Escape closes the editor without adding anything, which the entry count below confirms.
        QVERIFY(TXInput::key(QStringLiteral("Escape")));
    });
    QVERIFY(TXInput::click(open.toolButton("actAddServer")));
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeModalWidget(), open.list(), kUiWaitMs);
    QVERIFY(!okWithBlankName);
    QVERIFY(okAfterName);
    QCOMPARE(open.list()->settings().server_list.size(), 1);
}

void TestServerList::removeAsksFirst_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("answerKey");
    QTest::addColumn<int>("answerButton");
    QTest::addColumn<bool>("removed");

    // An empty answerKey makes the answerer press the given button. "Return" instead presses the
    // box's default button, which must be No.
    QTest::newRow("Remove, then Return keeps the default No") << "button" << "Return" << int(QMessageBox::No) << false;
    QTest::newRow("Remove, then No") << "button" << "" << int(QMessageBox::No) << false;
    QTest::newRow("Remove, then Yes") << "button" << "" << int(QMessageBox::Yes) << true;
    QTest::newRow("Del key, then Yes") << "Delete" << "" << int(QMessageBox::Yes) << true;
}

void TestServerList::removeAsksFirst()
{
    QFETCH(QString, trigger);
    QFETCH(QString, answerKey);
    QFETCH(int, answerButton);
    QFETCH(bool, removed);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QStringLiteral("{b}"));
    // Markup and an ampersand in the name check that the question shows the name as plain text.
    settings.server_list.at(1)->host_name = QStringLiteral("<b>Lab</b> & relay");
    TOpenList open(settings);
    QVERIFY(open.show());
    QCOMPARE(open.currentRow(), 2);
    QCOMPARE(open.tree()->topLevelItem(2)->text(0), QStringLiteral("<b>Lab</b> & relay"));

    // Set up before the trigger so it is in place when the question box opens over the list.
    TMessageBoxAnswer answer(QMessageBox::StandardButton(answerButton), screenshotName("remove-question"), answerKey);
    QVERIFY(trigger == QLatin1String("button") ? TXInput::click(open.toolButton("actRemoveServer"))
                                               : TXInput::key(trigger));
    QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeModalWidget(), open.list(), kUiWaitMs);
    QVERIFY(!answer.forcedClose());
    QCOMPARE(answer.seen().title, QStringLiteral("Attention"));
    QCOMPARE(answer.seen().text, QStringLiteral("Are you sure you want to remove \"<b>Lab</b> & relay\" from the list?"));
    // Plain text format keeps the markup in the name from being rendered.
    QCOMPARE(answer.seen().textFormat, Qt::PlainText);
    QCOMPARE(answer.seen().icon, QMessageBox::Question);
    QCOMPARE(answer.seen().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(answer.seen().defaultButton, QMessageBox::No);

    TfmServerList* list = open.list();
    if (removed) {
        QCOMPARE(open.tree()->topLevelItemCount(), 2);
        QCOMPARE(list->settings().server_list.size(), 1);
        QCOMPARE(list->settings().server_list.at(0)->id, QStringLiteral("{a}"));
        // After removal the default row becomes current, so Remove is disabled.
        QCOMPARE(open.currentRow(), 0);
        QVERIFY(!open.action("actRemoveServer")->isEnabled());
        QVERIFY(list->isModified());
    } else {
        QCOMPARE(open.tree()->topLevelItemCount(), 3);
        QCOMPARE(list->settings().server_list.size(), 2);
        QCOMPARE(open.currentRow(), 2);
        QVERIFY(!list->isModified());
    }
    QVERIFY(!qovtest::saveScreenshot(list, screenshotName("remove-after")).isEmpty());
    // The settings handed in still hold both entries whatever the answer.
    QCOMPARE(settings.server_list.size(), 2);
}

void TestServerList::defaultRowOffersNoEditOrRemove()
{
    THostOptInternetId settings;
    fillSettings(settings, {"{a}"}, QStringLiteral("{a}"));
    TOpenList open(settings);
    QVERIFY(open.show());
    QVERIFY(open.action("actEditServer")->isEnabled());

    QVERIFY(open.clickRow(0));
    QTRY_COMPARE_WITH_TIMEOUT(open.currentRow(), 0, kUiWaitMs);
    QVERIFY(!open.action("actEditServer")->isEnabled());
    QVERIFY(!open.action("actRemoveServer")->isEnabled());
    QVERIFY(!qovtest::saveScreenshot(open.list(), QStringLiteral("server_list-default-row")).isEmpty());

    // Nothing opens over the list from the default row, however the user asks.
    TModalWatch watch(&isOverTheList, [](QWidget* aWindow) {
        if (auto* dialog = qobject_cast<QDialog*>(aWindow))
            dialog->reject();
    });
    QVERIFY(open.clickRow(0, true));
    QVERIFY(TXInput::key(QStringLiteral("Return")));
    QVERIFY(TXInput::key(QStringLiteral("Delete")));
    QVERIFY(TXInput::key(QStringLiteral("ctrl+e")));
    // Input reaches the list in order: once this click is through, so is everything before it.
    QVERIFY(open.clickRow(1));
    QTRY_COMPARE_WITH_TIMEOUT(open.currentRow(), 1, kUiWaitMs);
    // No window opened over the list for any of the four triggers.
    QVERIFY(!watch.done());
    QCOMPARE(open.list()->settings().server_list.size(), 1);
    // Moving back to an entry row enables Edit again, so the state follows the current row.
    QVERIFY(open.action("actEditServer")->isEnabled());
}

void TestServerList::closingReportsTheOutcome_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("chooseOther");
    QTest::addColumn<int>("modalResult");
    QTest::addColumn<bool>("modified");
    QTest::addColumn<QString>("selectedId");

    // Clicking a different row counts as modified even when the window is then cancelled or closed
    // by its frame. Only OK stores the new selection.
    QTest::newRow("OK after choosing another row") << "OK" << true << 1 << true << QStringLiteral("{b}");
    QTest::newRow("OK without a change") << "OK" << false << 1 << false << QStringLiteral("{a}");
    QTest::newRow("OK after choosing the default row") << "OK default" << true << 1 << true << QString();
    QTest::newRow("Cancel after choosing another row") << "Cancel" << true << 0 << true << QStringLiteral("{a}");
    // Closing by the window frame is reported like Cancel: result 0 and the old selection.
    QTest::newRow("closed by the frame") << "frame" << true << 0 << true << QStringLiteral("{a}");
}

void TestServerList::closingReportsTheOutcome()
{
    QFETCH(QString, how);
    QFETCH(bool, chooseOther);
    QFETCH(int, modalResult);
    QFETCH(bool, modified);
    QFETCH(QString, selectedId);
    THostOptInternetId settings;
    fillSettings(settings, {"{a}", "{b}"}, QStringLiteral("{a}"));
    const QByteArray given = documentOf(settings);
    TOpenList open(settings);
    QVERIFY(open.show());

    if (chooseOther) {
        // "OK default" clicks the default row (0); every other case that chooses another row
        // clicks "{b}" (row 2).
        const int row = how == QLatin1String("OK default") ? 0 : 2;
        QVERIFY(open.clickRow(row));
        QTRY_COMPARE_WITH_TIMEOUT(open.currentRow(), row, kUiWaitMs);
    }
    QVERIFY(!qovtest::saveScreenshot(open.list(), screenshotName("closing")).isEmpty());
    if (how.startsWith(QLatin1String("OK")))
        QVERIFY(TXInput::click(open.button(QDialogButtonBox::Ok)));
    else if (how == QLatin1String("Cancel"))
        QVERIFY(TXInput::click(open.button(QDialogButtonBox::Cancel)));
    else
        QVERIFY(TXInput::closeByFrame(open.list()));
    QTRY_COMPARE_WITH_TIMEOUT(open.fCloses, 1, kUiWaitMs);
    QCOMPARE(open.fResult, modalResult);
    QCOMPARE(open.fModified, modified);
    QCOMPARE(open.fSelectedId, selectedId);
    // The list lets itself go; the settings it was given never change.
    QTRY_VERIFY_WITH_TIMEOUT(open.fList.isNull(), kUiWaitMs);
    // Still 1 after the window is gone, so deleting the list does not send a second report.
    QCOMPARE(open.fCloses, 1);
    QCOMPARE(documentOf(settings), given);
}

// Creates the application and runs every private slot of TestServerList, the data functions
// included.
QTEST_MAIN(TestServerList)
#include "tst_server_list.moc"
