import QtQuick 2.15
import QtQuick.Window 2.15
import QtAV 1.5
import TxOpengl 1.0

// One tile through the installed QML modules only: no registration call by the host.
Window {
    width: 96
    height: 96
    visible: true
    color: "#ff00ff"

    VideoOutput2 {
        id: renderer
        anchors.fill: parent
    }
    QmlOpenglItem {
        id: tile
        objectName: "item"
        anchors.fill: parent
        uidString: "7"
        Component.onCompleted: {
            bindHWRenderer(renderer)
            if (typeof videoItemManager !== "undefined") videoItemManager.addItem(tile)
        }
        Component.onDestruction: {
            tile.predestroy()
            if (typeof videoItemManager !== "undefined") videoItemManager.removeItem(tile)
        }
    }
    TxQuickVideoRenderDelegate {}
}
