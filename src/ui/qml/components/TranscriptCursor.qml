import QtQuick
import Veltrio

// The streaming cursor: a small rounded bar whose opacity runs between 0.25 and 1 and back, 900 ms
// each way, only while it is shown.
Rectangle {
    id: cursor
    width: 8
    height: 14
    radius: 2
    color: Theme.primary

    SequentialAnimation on opacity {
        running: cursor.visible
        loops: Animation.Infinite
        NumberAnimation { from: 1.0; to: 0.25; duration: 900; easing.type: Easing.InOutSine }
        NumberAnimation { from: 0.25; to: 1.0; duration: 900; easing.type: Easing.InOutSine }
    }
}
