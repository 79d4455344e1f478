import QtQuick
import Veltrio
import Veltrio.Core

// The selected chat's child sessions: a rounded bar with the first three as chips and "+N" for
// the rest.
Item {
    id: strip
    objectName: "childStrip"
    property var vm
    implicitHeight: visible ? bar.height : 0

    Rectangle {
        id: bar
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(720, parent.width - 32)
        height: 44
        radius: 12
        color: "#F7F7F4"
        border.color: Theme.hairline
        clip: true

        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 12
            width: parent.width - 24
            spacing: 8
            ChatIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "stack"
                width: 16; height: 16
                color: Theme.secondaryText
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                text: strip.vm ? strip.vm.texts.childTasks : ""
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
                font.weight: Font.Medium
            }
            Repeater {
                model: strip.vm ? strip.vm.childSessions : []
                delegate: Rectangle {
                    required property var modelData
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                    height: 32
                    width: Math.max(48, Math.min(160, Math.max(chipTitle.implicitWidth, chipCaption.implicitWidth) + 20,
                                                 (bar.width - 24 - 24 - label.implicitWidth) / Math.max(1, strip.vm.childSessions.length) - 8))
                    radius: 8
                    color: "#FFFFFF"
                    border.color: Theme.hairline
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        width: parent.width - 20
                        Text {
                            id: chipTitle
                            width: parent.width
                            text: modelData.title
                            color: Theme.text
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                        }
                        Text {
                            id: chipCaption
                            width: parent.width
                            text: modelData.caption
                            color: Theme.faintText
                            font.pixelSize: 10
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
