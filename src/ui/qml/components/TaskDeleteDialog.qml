import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// "Delete scheduled task?" with the task's name; Delete hands the id to `confirmed`.
Dialog {
    id: dialog
    property var texts
    property string taskId
    property string taskName
    signal confirmed(string taskId)

    function t(key) { return texts && texts[key] !== undefined ? texts[key] : "" }
    function ask(id, name) {
        taskId = id
        taskName = name
        open()
    }

    objectName: "deleteTaskDialog"
    modal: true
    Overlay.modal: Rectangle { color: Theme.scrim }
    width: Math.min(380, parent ? parent.width - 32 : 380)
    anchors.centerIn: parent
    padding: 20
    title: t("deleteTitle")

    background: Rectangle { radius: Theme.cardRadius; color: Theme.card; border.color: Theme.hairline }
    header: Text {
        text: dialog.title
        leftPadding: 20; rightPadding: 20; topPadding: 18
        elide: Text.ElideRight
        color: Theme.text
        font.pixelSize: Theme.headingSize
        font.weight: Font.DemiBold
    }

    contentItem: ColumnLayout {
        spacing: 14
        Text {
            objectName: "deleteTaskName"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.taskName
            color: Theme.text
            font.pixelSize: Theme.bodySize
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            TaskButton {
                objectName: "deleteTaskCancel"
                kind: "text"
                text: dialog.t("cancel")
                onClicked: dialog.reject()
            }
            TaskButton {
                objectName: "deleteTaskConfirm"
                kind: "filled"
                accent: Theme.error
                text: dialog.t("delete")
                onClicked: {
                    dialog.confirmed(dialog.taskId)
                    dialog.close()
                }
            }
        }
    }
}
