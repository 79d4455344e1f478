import QtQuick
import Veltrio
import Veltrio.Core

// A setup step's marker: a circle with the step number, a check mark once done. A current marker
// pulses (a 1.1-second cycle, back and forth) while `animate` holds, and rests when it stops.
Item {
    id: marker
    property int number: 1
    property string stepState: "waiting"
    property bool animate: false
    readonly property color tone: stepState === "done" ? Theme.success : stepState === "current" ? Theme.primary : Theme.faintText
    readonly property bool pulsing: pulse.running
    implicitWidth: 28
    implicitHeight: 28

    Rectangle {
        id: halo
        anchors.centerIn: parent
        width: parent.width; height: parent.height
        radius: width / 2
        color: Qt.rgba(marker.tone.r, marker.tone.g, marker.tone.b, 0.18)
        visible: marker.stepState === "current"
    }
    Rectangle {
        anchors.centerIn: parent
        width: parent.width - 6; height: parent.height - 6
        radius: width / 2
        color: marker.stepState === "waiting" ? Theme.card : marker.tone
        border.width: marker.stepState === "waiting" ? 1.5 : 0
        border.color: Theme.hairline
        Text {
            anchors.centerIn: parent
            visible: marker.stepState !== "done"
            text: marker.number
            color: marker.stepState === "waiting" ? Theme.faintText : "white"
            font.pixelSize: Theme.smallSize
            font.weight: Font.DemiBold
        }
        HomeIcon {
            anchors.centerIn: parent
            width: parent.width * 0.62; height: width
            visible: marker.stepState === "done"
            name: "check"
            color: "white"
            lineWidth: 2
        }
    }
    SequentialAnimation {
        id: pulse
        running: marker.animate && marker.stepState === "current"
        loops: Animation.Infinite
        NumberAnimation { target: halo; property: "scale"; from: 1; to: 1.35; duration: 550; easing.type: Easing.InOutSine }
        NumberAnimation { target: halo; property: "scale"; from: 1.35; to: 1; duration: 550; easing.type: Easing.InOutSine }
        onRunningChanged: if (!running) halo.scale = 1
    }
}
