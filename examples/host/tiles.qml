import QtQuick 2.15
import QtAV 1.5
import TxOpengl 1.0

// Two QML tiles. Each is a QtAV renderer that draws and the library's QmlOpenglItem that feeds it,
// bound with bindHWRenderer and registered with the host's item manager.
Row {
    Repeater {
        model: tileUids
        delegate: Item {
            width: 160
            height: 120
            VideoOutput2 {
                id: renderer
                anchors.fill: parent
            }
            QmlOpenglItem {
                id: tile
                anchors.fill: parent
                uidString: modelData
                Component.onCompleted: {
                    bindHWRenderer(renderer)
                    videoItemManager.addItem(tile)
                }
                Component.onDestruction: {
                    tile.predestroy()
                    videoItemManager.removeItem(tile)
                }
            }
        }
    }
}
