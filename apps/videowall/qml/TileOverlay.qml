import QtQuick 2.15

// The figures of one tile, below its centre and clear of its corners; a frame when selected.
Item {
    property string text: ""
    property bool selected: false

    Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        color: "transparent"
        // Not quite opaque: opaque items are drawn before the video nodes beneath them, which
        // would paint over them; translucent ones are drawn in order, after the video.
        border.color: "#f0ffffff"
        border.width: 2
        visible: parent.selected
    }
    Rectangle {
        visible: wall.overlayVisible && parent.text.length > 0
        x: parent.width / 5
        y: parent.height * 0.58
        width: parent.width * 3 / 5
        height: label.implicitHeight + 4
        color: "#96000000"
        Text {
            id: label
            x: 2
            y: 2
            width: parent.width - 4
            text: parent.parent.text
            color: "white"
            font.pixelSize: Math.max(9, Math.min(14, parent.parent.height / 14))
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
    }
}
