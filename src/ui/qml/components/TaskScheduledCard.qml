import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// One scheduled task: icon, name and status pill, its facts as chips, a progress bar while it runs,
// its message, its last error and the latest run's result; run, enable/disable and delete on the
// right. Everything shown comes from the task center's model row.
Rectangle {
    id: card
    required property string taskId
    required property string name
    required property bool taskEnabled
    required property bool running
    required property string statusTone
    required property string statusText
    required property var chips
    required property string message
    required property string error
    required property string result
    required property string runTooltip
    required property bool canRun
    required property string toggleTooltip
    required property bool canToggle
    required property bool canDelete
    property string resultTitle
    signal runClicked()
    signal toggleClicked()
    signal deleteClicked()

    objectName: "taskCard_" + taskId
    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 28
    radius: 10
    color: Theme.card
    border.color: Theme.hairline

    RowLayout {
        id: content
        x: 14; y: 14
        width: card.width - 28
        spacing: 12

        TaskIcon {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            width: 20; height: 20
            name: card.taskEnabled ? "clock" : "pause"
            color: card.taskEnabled ? Theme.primary : Theme.faintText
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 80
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "taskName"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 40
                    elide: Text.ElideRight
                    text: card.name
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 1
                    font.weight: Font.DemiBold
                }
                TaskPill {
                    objectName: "taskStatusPill"
                    text: card.statusText
                    tone: card.statusTone === "running" ? "accent" : card.statusTone === "enabled" ? "green" : "grey"
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: card.chips
                    delegate: TaskActivityChip {
                        required property var modelData
                        text: modelData.text
                        caption: modelData.caption
                    }
                }
            }

            ProgressBar {
                objectName: "taskProgressBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 3
                visible: card.running
                indeterminate: true
            }

            Text {
                Layout.fillWidth: true
                visible: card.message.length > 0
                text: card.message
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }

            Text {
                objectName: "taskError"
                Layout.fillWidth: true
                visible: card.error.length > 0
                text: card.error
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.error
                font.pixelSize: Theme.smallSize
            }

            Rectangle {
                objectName: "taskResult"
                Layout.fillWidth: true
                visible: card.result.length > 0
                implicitHeight: resultColumn.implicitHeight + 16
                radius: 8
                color: Theme.sidebar
                border.color: Theme.hairline
                Column {
                    id: resultColumn
                    x: 10; y: 8
                    width: parent.width - 20
                    spacing: 4
                    Text {
                        width: parent.width
                        elide: Text.ElideRight
                        text: card.resultTitle
                        color: Theme.secondaryText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                    }
                    Text {
                        width: parent.width
                        text: card.result
                        wrapMode: Text.Wrap
                        maximumLineCount: 6
                        elide: Text.ElideRight
                        color: Theme.text
                        font.pixelSize: Theme.smallSize
                    }
                }
            }
        }

        Row {
            Layout.alignment: Qt.AlignTop
            spacing: 2
            TaskIconButton {
                objectName: "runButton"
                iconName: "play"
                iconColor: Theme.primary
                busy: card.running
                tooltip: card.runTooltip
                enabled: card.canRun
                onClicked: card.runClicked()
            }
            TaskIconButton {
                objectName: "toggleButton"
                iconName: card.taskEnabled ? "pause" : "play"
                tooltip: card.toggleTooltip
                enabled: card.canToggle
                onClicked: card.toggleClicked()
            }
            TaskIconButton {
                objectName: "deleteButton"
                iconName: "trash"
                iconColor: Theme.error
                tooltip: card.deleteTooltip
                enabled: card.canDelete
                onClicked: card.deleteClicked()
            }
        }
    }
    property string deleteTooltip
}
