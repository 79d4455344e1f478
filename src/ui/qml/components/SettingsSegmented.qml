import QtQuick
import Veltrio
import Veltrio.Core

// A single-choice segmented control. `segments` is a list of {key, label, icon}; `current` names
// the selected key; choosing another segment emits `chosen(key)`.
Rectangle {
    id: control
    property var segments: []
    property string current
    signal chosen(string key)
    implicitHeight: 34
    implicitWidth: 320
    radius: height / 2
    color: Theme.card
    border.width: 1
    border.color: Theme.hairline
    opacity: enabled ? 1 : 0.5

    Row {
        anchors.fill: parent
        anchors.margins: 3
        Repeater {
            model: control.segments
            Rectangle {
                required property var modelData
                required property int index
                objectName: control.objectName + "_" + modelData.key
                readonly property bool selected: modelData.key === control.current
                width: (control.width - 6) / control.segments.length
                height: parent.height
                radius: height / 2
                color: selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12) : "transparent"
                Row {
                    anchors.centerIn: parent
                    spacing: 6
                    HomeIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: modelData.icon !== undefined && modelData.icon !== ""
                        width: 14; height: 14
                        name: modelData.icon || ""
                        color: selected ? Theme.primary : Theme.secondaryText
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, (control.width - 6) / control.segments.length - 32)
                        text: modelData.label
                        elide: Text.ElideRight
                        color: selected ? Theme.primary : Theme.text
                        font.pixelSize: Theme.buttonFontSize
                        font.weight: selected ? Font.DemiBold : Font.Normal
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: control.enabled
                    cursorShape: Qt.PointingHandCursor
                    onClicked: control.chosen(modelData.key)
                }
            }
        }
    }
}
