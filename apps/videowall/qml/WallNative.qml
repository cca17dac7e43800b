import QtQuick 2.15
import QmlOpenglItem 1.0 as Native

// Each tile: the library's native video item, handed frames by token.
// No backdrop: the view clears to black, and a filled rectangle under the tiles would fill every
// pixel a second time.
Item {
    Repeater {
        model: tiles
        delegate: Item {
            id: tile
            x: tileRect.x
            y: tileRect.y
            width: tileRect.width
            height: tileRect.height

            Native.QmlOpenglItem {
                id: video
                anchors.fill: parent
                Component.onCompleted: wall.attachAt(index, video)
            }
            Connections {
                target: wall
                function onFrameReady(row, rotation, mirrored, token, width, height) {
                    if (row === index)
                        video.deliverFrame(rotation, mirrored, token, width, height)
                }
            }
            TileOverlay {
                anchors.fill: parent
                text: overlayText
                selected: tileSelected
            }
        }
    }
}
