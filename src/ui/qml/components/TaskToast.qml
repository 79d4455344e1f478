import QtQuick
import Veltrio

// A short message at the bottom of a page that goes away by itself after a few seconds.
Rectangle {
    id: toast
    property string text
    function show(message) {
        text = message
        visible = true
        hideTimer.restart()
    }
    visible: false
    width: Math.min(label.implicitWidth + 32, parent ? parent.width - 48 : 400)
    height: label.implicitHeight + 18
    radius: 8
    color: Theme.text
    Text {
        id: label
        objectName: "toastText"
        anchors.centerIn: parent
        width: toast.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: toast.text
        color: "white"
        font.pixelSize: Theme.bodySize
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: toast.visible = false
    }
}
