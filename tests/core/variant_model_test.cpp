/*
 * Tests a Qt list model whose rows are QVariantMaps, by editing it and comparing both the
 * resulting rows and the signals sent. Most tests name their rows with single letters, so the
 * whole content reads as one word and an edit shows up as a changed word. SignalLog records
 * signals of different kinds in one sequence, which is how the order of row and count signals is
 * checked, while QSignalSpy counts a single signal. Edits with positions outside the rows are
 * expected to leave rows and signals untouched.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "utils/variant_model.h"

namespace {

QVariantMap row(const QString& name) { return {{QStringLiteral("name"), name}}; }

// The model's rows as a word of their names, "ABCDEF".
QString names(const VariantModel& model) {
    QString out;
    // A row without a name adds nothing to the word, so the word can be shorter than the row
    // count.
    for (const QVariantMap& r : model.list()) out += r.value(QStringLiteral("name")).toString();
    return out;
}

// A model holding one row per letter.
void fill(VariantModel& model, const QString& letters) {
    // Appends row by row, so each letter sends its own signals; tests clear the log or create
    // their spy after filling.
    for (const QChar c : letters) model.append(row(QString(c)));
}

// Names of the signals a model emits, in order.
class SignalLog {
public:
    // The connections capture this and have no context object, so they last as long as the model.
    // The log must therefore be alive whenever the model emits; declaring it after the model works
    // as long as nothing is edited once the log is gone.
    explicit SignalLog(VariantModel& model) {
        QObject::connect(&model, &VariantModel::countChanged,
                         [this](int count) { events.append(QStringLiteral("count%1").arg(count)); });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             // Qt reports the first and last row inclusively: "inserted1-3" means
                             // three rows.
                             events.append(QStringLiteral("inserted%1-%2").arg(first).arg(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             events.append(QStringLiteral("removed%1-%2").arg(first).arg(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset,
                         [this] { events.append(QStringLiteral("reset")); });
    }
    QStringList events;
};

// Reaches indexes of rows the model does not have, as a stale view would.
struct ProbedModel : VariantModel {
    using VariantModel::VariantModel;
    // createIndex is protected and does no range check, so this can build the indexes that the
    // range-checked index() would turn into invalid ones.
    QModelIndex at(int row) const { return createIndex(row, 0); }
};

TEST(VariantModel, RolesNameTheEntriesOfARow) {
    ProbedModel model(nullptr, {"name", "level"});
    // Roles are numbered from Qt::UserRole + 1, that is 257, in the order of the names given to
    // the constructor.
    const QHash<int, QByteArray> expected{{257, "name"}, {258, "level"}};
    EXPECT_EQ(model.roleNames(), expected);
    model.append({{QStringLiteral("name"), QStringLiteral("a")}, {QStringLiteral("level"), 3}});
    EXPECT_EQ(model.data(model.index(0), 258), QVariant(3));
    EXPECT_EQ(model.data(model.index(0), 257), QVariant(QStringLiteral("a")));
    EXPECT_FALSE(model.data(model.index(0), 259).isValid());  // not a role
    EXPECT_FALSE(model.data(model.at(-1), 257).isValid());
    EXPECT_FALSE(model.data(model.at(5), 257).isValid());  // past the rows

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The value comes before the role: this writes 9 to role 258, "level".
    EXPECT_TRUE(model.setData(model.index(0), 9, 258));
    EXPECT_EQ(model.get(0).value(QStringLiteral("level")), QVariant(9));
    model.set(0, "extra", 1);
    ASSERT_EQ(changed.size(), 2);
    // Argument 2 of dataChanged is the list of changed roles.
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{258});
    EXPECT_EQ(changed[1][2].value<QList<int>>(), QList<int>{0});  // a name that is not a role

    // Positions outside the rows change nothing and signal nothing.
    EXPECT_FALSE(model.setData(model.at(3), 1, 257));
    model.set(-1, "name", 1);
    // With a single row, position 1 is the first one past the end.
    model.set(1, "name", 1);
    EXPECT_EQ(changed.size(), 2);
    EXPECT_TRUE(model.get(1).isEmpty());
    EXPECT_TRUE(model.get(-1).isEmpty());
}

TEST(VariantModel, CountFollowsEveryEdit) {
    VariantModel model(nullptr, {"name"});
    SignalLog log(model);
    model.append(row("A"));
    model.append(row("B"));
    EXPECT_EQ(model.count(), 2);
    // A single insert announces its rows before the count...
    EXPECT_EQ(log.events, QStringList({"inserted0-0", "count1", "inserted1-1", "count2"}));

    // ...several inserts announce the count first; an empty list does nothing.
    log.events.clear();
    model.appends({});
    EXPECT_TRUE(log.events.isEmpty());
    // Inserting three elements before B makes A, X, an empty row, Y, B. The count goes from 2 to 5
    // and the new rows are 1 to 3, while the word has only four letters because the 5 became a row
    // without a name.
    model.inserts(1, {row("X"), 5, row("Y")});
    EXPECT_EQ(log.events, QStringList({"count5", "inserted1-3"}));
    EXPECT_EQ(names(model), "AXYB");
    EXPECT_TRUE(model.get(2).isEmpty());  // an element that is not a map
    EXPECT_TRUE(model.get(3) == row("Y"));

    log.events.clear();
    model.prepend(row("P"));
    // The second argument is a number of rows. The model holds P, A, X, the empty row, Y, B, and
    // rows 1 to 3 go, leaving PYB.
    model.remove(1, 3);
    EXPECT_EQ(names(model), "PYB");
    EXPECT_EQ(log.events, QStringList({"inserted0-0", "count6", "removed1-3", "count3"}));
}

TEST(VariantModel, OutOfRangePositionsChangeNothing) {
    VariantModel model(nullptr, {"name"});
    fill(model, "ABCDEF");
    // Created after filling, so the six appends are not counted.
    QSignalSpy count(&model, &VariantModel::countChanged);
    model.remove(6, 1);
    model.remove(-1, 1);
    model.remove(0, 0);
    model.insert(7, row("Z"));
    model.insert(-1, row("Z"));
    model.inserts(9, {row("Z")});
    EXPECT_EQ(names(model), "ABCDEF");
    EXPECT_EQ(count.size(), 0);
    // A block reaching past the end stops at the last row.
    model.remove(4, 10);
    // Ten rows were asked for from position 4, but only E and F were there to remove.
    EXPECT_EQ(names(model), "ABCD");
    EXPECT_EQ(model.count(), 4);
}

TEST(VariantModel, MoveTable) {
    struct Case {
        int from, to, n;
        const char* result;
    };
    // Moving down, the block ends up behind the row that was at the destination: moving two rows
    // from 0 to 4 puts A and B after E. Moving up, it goes in front of that row: from 3 to 0, D
    // and E land before A. The remaining refusals are a negative start, a destination past the
    // last row, a block running past the end and a block of no rows.
    const Case cases[] = {
        {0, 4, 1, "BCDEAF"}, {0, 4, 2, "CDEABF"}, {3, 0, 2, "DEABCF"}, {5, 0, 1, "FABCDE"},
        {2, 2, 1, "ABCDEF"},  // destination inside the block: refused
        {0, 1, 3, "ABCDEF"},  // refused the same way
        {4, 5, 2, "ABCDEF"},  {-1, 2, 1, "ABCDEF"}, {2, 6, 1, "ABCDEF"}, {5, 0, 2, "ABCDEF"},
        {0, 3, 0, "ABCDEF"},
    };
    for (const Case& c : cases) {
        VariantModel model(nullptr, {"name"});
        fill(model, "ABCDEF");
        QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
        model.move(c.from, c.to, c.n);
        EXPECT_EQ(names(model), c.result) << c.from << " " << c.to << " " << c.n;
        // An unchanged word stands for a refused move, which must not signal. A case whose
        // accepted move gave ABCDEF again would be judged wrongly here.
        EXPECT_EQ(moved.size(), QString(c.result) == "ABCDEF" ? 0 : 1);
        EXPECT_EQ(model.count(), 6);
    }
}

TEST(VariantModel, ClearSignalsOnlyWhenThereIsSomethingToClear) {
    VariantModel model(nullptr, {"name"});
    SignalLog log(model);
    model.clear();
    EXPECT_TRUE(log.events.isEmpty());
    fill(model, "AB");
    log.events.clear();
    model.clear();
    // The rows are already reported as removed when the new count is sent, and the reset comes
    // last.
    EXPECT_EQ(log.events, QStringList({"removed0-1", "count0", "reset"}));
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(VariantModel, FindByField) {
    VariantModel model(nullptr, {"name", "kind"});
    model.appends({QVariantMap{{"name", "a"}, {"kind", 1}}, QVariantMap{{"name", "b"}, {"kind", 2}},
                   QVariantMap{{"name", "c"}, {"kind", 1}}});
    // Gives the position of the matching row, here 1 for b; an unknown field and an unmatched
    // value both give -1.
    EXPECT_EQ(model.findIndexByField("kind", 2), 1);
    EXPECT_EQ(model.findIndexByField("missing", 2), -1);
    EXPECT_EQ(model.findIndexByField("kind", 3), -1);
    const QVariantList all = model.findByField("kind", 1, false);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[1].toMap().value("name"), "c");
    // With true as the last argument the search gives one row, although a and c both match.
    EXPECT_EQ(model.findByField("kind", 1, true).size(), 1);
}

TEST(VariantModel, RowsFromJsonFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&dir](const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // The file is closed and its data flushed when the QFile goes out of scope here, before
        // the model opens it.
        return file.fileName();
    };
    const QString object = write("object.json", R"({"name":"n","size":3})");
    const QString array = write("array.json", "[1,2]");
    const QString broken = write("broken.json", "{\"name\": \xff\xfe");

    VariantModel model(nullptr, {"name"});
    // loadJson only returns the parsed map; it adds no row, as the count shows.
    EXPECT_EQ(model.loadJson(object).value("size"), QVariant(3));
    EXPECT_EQ(model.count(), 0);
    model.appendFromJson(object);
    model.appendFromJson(array);
    model.insertFromJson(0, broken);
    model.appendFromJson(dir.filePath("missing.json"));
    // Four calls leave three rows. The broken file put an empty row at 0 and so pushed n to 1; the
    // array and the missing file together account for one more. The count needs its own check
    // because get() also returns an empty map for a position outside the rows.
    ASSERT_EQ(model.count(), 3);
    EXPECT_TRUE(model.get(0).isEmpty());
    EXPECT_EQ(model.get(1).value("name"), "n");
    EXPECT_TRUE(model.get(2).isEmpty());
    EXPECT_TRUE(model.loadJson(dir.filePath("missing.json")).isEmpty());
}

TEST(VariantModel, ReachableThroughTheMetaObject) {
    VariantModel model(nullptr, {"name"});
    // Calls by name, as QML does. invokeMethod returns false if no invokable method has this name
    // and these argument types, so renaming or retyping one compiles but fails here.
    EXPECT_TRUE(QMetaObject::invokeMethod(&model, "append", Q_ARG(QVariantMap, row("A"))));
    EXPECT_TRUE(QMetaObject::invokeMethod(&model, "append", Q_ARG(QVariantMap, row("B"))));
    EXPECT_TRUE(QMetaObject::invokeMethod(&model, "move", Q_ARG(int, 0), Q_ARG(int, 1), Q_ARG(int, 1)));
    EXPECT_EQ(names(model), "BA");
    EXPECT_EQ(model.property("count"), QVariant(2));
    // The property ignores negative and unchanged values.
    QSignalSpy count(&model, &VariantModel::countChanged);
    model.setCount(-1);
    model.setCount(2);
    EXPECT_EQ(count.size(), 0);
}

}  // namespace
