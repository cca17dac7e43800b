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
            clip: wall.fillMode === 2
            // The stream's last frame: its turn (degrees clockwise) and mirror, as the library's
            // transform step read them from the frame context, and its shape on screen.
            property int turn: 0
            property bool mirror: false
            property real pictureWidth: 0
            property real pictureHeight: 0

            // The native item fills itself with the picture, unturned: here it is sized to the fill
            // mode's rectangle of the turned picture, then turned and mirrored about its centre.
            Native.QmlOpenglItem {
                id: video
                readonly property bool quarter: tile.turn % 180 !== 0
                readonly property real shownWidth: quarter ? tile.pictureHeight : tile.pictureWidth
                readonly property real shownHeight: quarter ? tile.pictureWidth : tile.pictureHeight
                readonly property real scaleToTile: shownWidth <= 0 || shownHeight <= 0 || wall.fillMode === 0 ? 0
                    : wall.fillMode === 1 ? Math.min(tile.width / shownWidth, tile.height / shownHeight)
                                          : Math.max(tile.width / shownWidth, tile.height / shownHeight)
                width: scaleToTile > 0 ? tile.pictureWidth * scaleToTile : (quarter ? tile.height : tile.width)
                height: scaleToTile > 0 ? tile.pictureHeight * scaleToTile : (quarter ? tile.width : tile.height)
                x: (tile.width - width) / 2
                y: (tile.height - height) / 2
                transform: [
                    Rotation { origin.x: video.width / 2; origin.y: video.height / 2; angle: tile.turn },
                    Scale { origin.x: video.width / 2; origin.y: video.height / 2; xScale: tile.mirror ? -1 : 1 }
                ]
                Component.onCompleted: wall.attachAt(index, video)
            }
            Connections {
                target: wall
                function onFrameReady(row, rotation, mirrored, token, width, height, shownWidth) {
                    if (row !== index)
                        return
                    tile.turn = rotation
                    tile.mirror = mirrored
                    tile.pictureWidth = shownWidth
                    tile.pictureHeight = height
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
