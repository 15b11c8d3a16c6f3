/*
 * Keeps the rows of a Qt list model as maps from field name to value and serves them to views
 * through role numbers made from a list of names. A read turns the role number into its name and
 * looks that name up in the row; a write ends in set, which announces the changed row. Inserts,
 * removals and moves announce their range to the views around the change, and inserts and removals
 * also call syncCount for the count property. That property can be set on its own as well, so row
 * indexes are checked against the rows themselves.
 */
#include "utils/variant_model.h"

#include <algorithm>
#include <optional>

#include <QFile>
#include <QJsonDocument>

namespace {

// The JSON object of a file as a map: empty when the content is not a JSON
// object, nothing when the file is missing or cannot be read.
std::optional<QVariantMap> read_json_object(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Decoded and encoded again, so invalid UTF-8 becomes replacement characters.
    const QByteArray text = QString::fromUtf8(file.readAll()).toUtf8();
    return QJsonDocument::fromJson(text).toVariant().toMap();
}

}  // namespace

VariantModel::VariantModel(QAbstractListModel* parent, const QList<QByteArray>& roles)
    : QAbstractListModel(parent) {
    setModelRoles(roles);
}

void VariantModel::setModelRoles(const QList<QByteArray>& roles) {
    m_roles = roles;
    // The first name gets 257, one past Qt::UserRole, and the second 258. The numbers follow from
    // the position in the list, so reordering the names renumbers the roles.
    for (int i = 0; i < m_roles.size(); ++i) m_roleNames.insert(Qt::UserRole + 1 + i, m_roles.at(i));
}

int VariantModel::rowCount(const QModelIndex&) const { return static_cast<int>(m_rows.size()); }

QVariant VariantModel::data(const QModelIndex& index, int role) const {
    if (!validRow(index.row())) return {};
    const auto name = m_roleNames.constFind(role);
    if (name == m_roleNames.constEnd()) return {};
    return m_rows.at(index.row()).value(QString::fromUtf8(*name));
}

bool VariantModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!validRow(index.row())) return false;
    set(index.row(), m_roleNames.value(role), value);
    return true;
}

QHash<int, QByteArray> VariantModel::roleNames() const { return m_roleNames; }

void VariantModel::setCount(int count) {
    if (count < 0 || count == m_count) return;
    m_count = count;
    Q_EMIT countChanged(m_count);
}

QVariantList VariantModel::findByField(const QByteArray& field, const QVariant& value,
                                       bool firstMatchOnly) const {
    const QString key = QString::fromUtf8(field);
    QVariantList found;
    for (const QVariantMap& row : m_rows) {
        const auto entry = row.constFind(key);
        // A row without the field does not match, even when the value sought is an invalid
        // QVariant.
        if (entry == row.constEnd() || *entry != value) continue;
        found.append(row);
        if (firstMatchOnly) break;
    }
    return found;
}

int VariantModel::findIndexByField(const QByteArray& field, const QVariant& value) const {
    const QString key = QString::fromUtf8(field);
    for (int i = 0; i < m_rows.size(); ++i) {
        const auto entry = m_rows.at(i).constFind(key);
        if (entry != m_rows.at(i).constEnd() && *entry == value) return i;
    }
    return -1;
}

void VariantModel::prepend(const QVariantMap& row) { insert(0, row); }

void VariantModel::append(const QVariantMap& row) { insert(static_cast<int>(m_rows.size()), row); }

void VariantModel::insert(int index, const QVariantMap& row) {
    if (index < 0 || index > m_rows.size()) return;
    beginInsertRows(QModelIndex(), index, index);
    m_rows.insert(index, row);
    endInsertRows();
    syncCount();
}

void VariantModel::appends(const QVariantList& rows) { inserts(static_cast<int>(m_rows.size()), rows); }

void VariantModel::inserts(int index, const QVariantList& rows) {
    // An empty list must stop here, since the range announced below would end one row before it
    // starts.
    if (rows.isEmpty() || index < 0 || index > m_rows.size()) return;
    beginInsertRows(QModelIndex(), index, index + static_cast<int>(rows.size()) - 1);
    m_rows.reserve(m_rows.size() + rows.size());
    int at = index;
    for (const QVariant& row : rows) m_rows.insert(at++, row.toMap());
    // The count follows before the end of the insertion is announced.
    syncCount();
    endInsertRows();
}

void VariantModel::move(int from, int to, int n) {
    const int rows = m_count;
    // Comparing with rows - n keeps a huge n from overflowing, as from + n could.
    if (from < 0 || to < 0 || n <= 0 || from >= rows || to >= rows || from > rows - n) return;
    // The count property may have been set apart from the rows; the block
    // must lie within the rows themselves.
    if (rows > m_rows.size()) return;
    // Qt wants the row before which the block lands, counted before the move. Moving rows 1 and 2
    // of five to 4 gives destination 5; a target inside the block itself makes beginMoveRows
    // return false.
    const int destination = from < to ? to + 1 : to;
    if (!beginMoveRows(QModelIndex(), from, from + n - 1, QModelIndex(), destination)) return;
    const QList<QVariantMap> block = m_rows.mid(from, n);
    m_rows.remove(from, n);
    // Once the block is out, the later rows have moved up by n. With from 1, n 2 and to 4 the
    // start is 3, so the block's last row ends at 4.
    const int start = from < to ? to - n + 1 : to;
    for (int i = 0; i < n; ++i) m_rows.insert(start + i, block.at(i));
    endMoveRows();
}

void VariantModel::remove(int index, int n) {
    if (n <= 0 || index < 0 || index >= m_rows.size()) return;
    // A count past the end is cut to what is left: with five rows, remove(3, 10) takes two.
    n = std::min(n, static_cast<int>(m_rows.size()) - index);
    beginRemoveRows(QModelIndex(), index, index + n - 1);
    m_rows.remove(index, n);
    endRemoveRows();
    syncCount();
}

void VariantModel::clear() {
    if (m_rows.isEmpty() && m_count == 0) return;
    if (!m_rows.isEmpty()) {
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(m_rows.size()) - 1);
        m_rows.clear();
        endRemoveRows();
    }
    if (m_count != 0) {
        m_count = 0;
        Q_EMIT countChanged(0);
    }
    beginResetModel();
    endResetModel();
}

QVariantMap VariantModel::get(int index) const { return validRow(index) ? m_rows.at(index) : QVariantMap(); }

void VariantModel::set(int index, const QByteArray& role, const QVariant& value) {
    if (!validRow(index)) return;
    m_rows[index].insert(QString::fromUtf8(role), value);
    const int number = m_roleNames.key(role, 0);
    const QModelIndex changed = this->index(index);
    Q_EMIT dataChanged(changed, changed, {number});
}

void VariantModel::appendFromJson(const QString& path) {
    // A readable file without a JSON object still adds a row, an empty one; only a missing or
    // unreadable file adds none.
    if (auto row = read_json_object(path)) append(*row);
}

void VariantModel::insertFromJson(int index, const QString& path) {
    if (auto row = read_json_object(path)) insert(index, *row);
}

QVariantMap VariantModel::loadJson(const QString& path) const {
    return read_json_object(path).value_or(QVariantMap());
}
