import QtQuick 2.15
import QtQuick.Window 2.15
import QtAV 1.5
import TxOpengl 1.0

// One tile as a host lays it out: a QtAV renderer that draws and the library's item, bound to it,
// that feeds it; a second renderer and a delegate for the repaint routing.
Window {
    width: 128
    height: 128
    visible: true
    color: "#ff00ff"

    Item {
        id: tile
        objectName: "tile"
        anchors.fill: parent
        VideoOutput2 {
            id: renderer
            objectName: "renderer"
            anchors.fill: parent
        }
        QmlOpenglItem {
            id: target
            objectName: "item"
            anchors.fill: parent
            uidString: "5"
            Component.onCompleted: bindHWRenderer(renderer)
        }
    }
    VideoOutput2 {
        objectName: "other"
        visible: false
        width: 8
        height: 8
    }
    TxQuickVideoRenderDelegate {
        objectName: "delegate"
    }

    function destroyRenderer() { renderer.destroy() }
    function destroyTile() { tile.destroy() }
}
