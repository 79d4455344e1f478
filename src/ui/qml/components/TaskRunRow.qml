import QtQuick
import QtQuick.Layouts
import Veltrio

// One background run: its title, its status and when it began.
Rectangle {
    id: row
    required property string title
    required property string status
    required property string statusTone
    required property string timeText
    required property int index
    objectName: "backgroundRun_" + index
    Layout.fillWidth: true
    implicitHeight: 36
    radius: 8
    color: index % 2 === 0 ? Theme.sidebar : "transparent"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 10
        Text {
            objectName: "runTitle"
            Layout.fillWidth: true
            Layout.minimumWidth: 40
            elide: Text.ElideRight
            text: row.title
            color: Theme.text
            font.pixelSize: Theme.smallSize
        }
        TaskPill {
            objectName: "runStatus"
            text: row.status
            tone: row.statusTone === "running" ? "accent" : row.statusTone === "failed" ? "red" : row.statusTone === "done" ? "green" : "grey"
        }
        Text {
            objectName: "runTime"
            visible: row.timeText.length > 0
            text: row.timeText
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            font.family: "monospace"
        }
    }
}
