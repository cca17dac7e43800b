import QtQuick 2.15
import QtAV 1.5
import TxOpengl 1.0

// Each tile: a QtAV renderer that draws, and the library's QmlOpenglItem bound to it that feeds it.
// No backdrop: the view clears to black, and a filled rectangle under the tiles would fill every
// pixel a second time.
Item {
    Repeater {
        model: tiles
        delegate: Item {
            x: tileRect.x
            y: tileRect.y
            width: tileRect.width
            height: tileRect.height

            VideoOutput2 {
                id: renderer
                anchors.fill: parent
            }
            QmlOpenglItem {
                id: target
                anchors.fill: parent
                uidString: model.uidString
                Component.onCompleted: {
                    bindHWRenderer(renderer)
                    // Set after binding: the item forwards changes to its renderer, not the
                    // values it had before.
                    fillMode = Qt.binding(function() { return wall.fillMode })
                    wall.attach(target)
                }
                Component.onDestruction: wall.detach(target)
            }
            TileOverlay {
                anchors.fill: parent
                text: overlayText
                selected: tileSelected
            }
        }
    }
}
