import QtQuick 2.15

// The figures of one tile, below its centre and clear of its corners; a frame when selected.
Item {
    property string text: ""
    property bool selected: false

    Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        color: "transparent"
        border.color: "white"
        border.width: 2
        visible: parent.selected
    }
    Rectangle {
        visible: wall.overlayVisible && parent.text.length > 0
        x: parent.width / 5
        y: parent.height * 0.58
        width: parent.width * 3 / 5
        height: label.contentHeight + 4
        color: "#96000000"
        Text {
            id: label
            anchors.fill: parent
            anchors.margins: 2
            text: parent.parent.text
            color: "white"
            font.pixelSize: Math.max(9, Math.min(14, parent.parent.height / 14))
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
        }
    }
}
