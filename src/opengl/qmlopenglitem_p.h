#pragma once
// The QML items the item managers know of, for a manager's warning about frames that reach no
// target: which live items no manager ever took in, and the warning that names them.
//
// Lock order: a manager's item-list lock, then the registry of live items, then an item's id lock.

#include <vector>

class TxVideoRenderProxyItem;

namespace ovk {

// A manager took `target` in; a QML item remembers that it was added (other targets are ignored).
void noteQmlItemAdded(TxVideoRenderProxyItem* target);

// `uids` were fed to a manager for a while, and no target of it was ever bound to them. Those a
// live QML item that was never added to a manager is bound to get one warning naming them and the
// call to make; the others are returned, in their order.
std::vector<long long> warnOfQmlItemsNeverAdded(const std::vector<long long>& uids);

}  // namespace ovk
