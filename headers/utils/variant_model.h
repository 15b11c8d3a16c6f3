#pragma once
// A generic Qt list model whose rows are QVariantMap values. Its roles are
// named at construction: the i-th name has the role number Qt::UserRole + 1 + i,
// and a row's value for a role is the row's entry under that name.
// Like every Qt model it belongs to one thread, which makes every call.
// Positions outside the rows are refused: such calls change nothing.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class VariantModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)

public:
    VariantModel(QAbstractListModel* parent, const QList<QByteArray>& roles);

    // Stores the names and numbers them from Qt::UserRole + 1 (numbers
    // assigned earlier stay).
    void setModelRoles(const QList<QByteArray>& roles);
    const QList<QByteArray>& modelRoles() const { return m_roles; }
    const QList<QVariantMap>& list() const { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Stores the value under the role's name; false when the row is not in the model.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return m_count; }
    // Ignores negative and unchanged values; otherwise stores and signals.
    void setCount(int count);

    // Rows whose entry `field` equals `value`, in row order (only the first
    // when firstMatchOnly).
    Q_INVOKABLE QVariantList findByField(const QByteArray& field, const QVariant& value,
                                         bool firstMatchOnly = false) const;
    // Index of the first such row, or -1.
    Q_INVOKABLE int findIndexByField(const QByteArray& field, const QVariant& value) const;

    Q_INVOKABLE void prepend(const QVariantMap& row);
    Q_INVOKABLE void append(const QVariantMap& row);
    // Appends each element's map (an element that is not a map adds an empty row).
    Q_INVOKABLE void appends(const QVariantList& rows);
    // Inserts at 0 ... rowCount; other positions are refused.
    Q_INVOKABLE void insert(int index, const QVariantMap& row);
    Q_INVOKABLE void inserts(int index, const QVariantList& rows);
    // Moves the block [from, from + n): a block moving down ends at `to`, a
    // block moving up starts at `to`.
    Q_INVOKABLE void move(int from, int to, int n = 1);
    // Removes n rows from index; a block reaching past the last row is cut at it.
    Q_INVOKABLE void remove(int index, int n = 1);
    Q_INVOKABLE void clear();
    // The row, or an empty map for a position outside the rows.
    Q_INVOKABLE QVariantMap get(int index) const;
    // Stores the value under the role name in row index and signals the
    // change with the role's number (0 for a name that is not a role).
    Q_INVOKABLE void set(int index, const QByteArray& role, const QVariant& value);

    // The JSON object of a file as a row (an empty row when the file holds
    // something else); a missing or unreadable file adds nothing.
    void appendFromJson(const QString& path);
    void insertFromJson(int index, const QString& path);
    // The JSON object of a file, or an empty map; the model is not changed.
    QVariantMap loadJson(const QString& path) const;

Q_SIGNALS:
    void countChanged(int count);

private:
    bool validRow(int index) const { return index >= 0 && index < m_rows.size(); }
    void syncCount() { setCount(static_cast<int>(m_rows.size())); }

    QHash<int, QByteArray> m_roleNames;
    QList<QByteArray> m_roles;
    QList<QVariantMap> m_rows;
    int m_count = 0;
};
