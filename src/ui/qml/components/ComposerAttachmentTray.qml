import QtQuick
import Veltrio
import Veltrio.Core

// The attachments waiting to be sent: a header ("Attachments ready", or the drop hint in the accent
// tint while files are dragged over, a spinner while loading), one chip per attachment wrapping to
// further lines, and the error line.
Rectangle {
    id: tray
    objectName: "attachmentTray"
    property var vm
    readonly property bool dragging: vm !== null && vm !== undefined && vm.dragging
    implicitHeight: content.height + 16
    radius: 12
    color: dragging ? "#EAF3F7" : Theme.sidebar
    border.color: dragging ? Theme.primary : Theme.hairline

    Column {
        id: content
        x: 10
        y: 8
        width: parent.width - 20
        spacing: 8

        Item {
            objectName: "trayHeaderRow"
            width: parent.width
            height: 18
            // A failure line alone is said without a header that calls nothing "ready".
            visible: tray.dragging || (tray.vm !== null && tray.vm !== undefined
                                       && (tray.vm.hasAttachments || tray.vm.loadingAttachments))
            ChatIcon {
                id: trayIcon
                anchors.verticalCenter: parent.verticalCenter
                width: 15; height: 15
                name: tray.dragging ? "download" : "attachment"
                color: tray.dragging ? Theme.primary : Theme.secondaryText
            }
            Text {
                objectName: "trayHeader"
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: trayIcon.right
                anchors.leftMargin: 6
                anchors.right: traySpinner.visible ? traySpinner.left : parent.right
                anchors.rightMargin: 6
                text: tray.dragging ? Strings.dropFilesHere : Strings.attachmentsReady
                color: tray.dragging ? Theme.primary : Theme.secondaryText
                font.pixelSize: Theme.smallSize
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            Spinner {
                id: traySpinner
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                visible: tray.vm !== null && tray.vm !== undefined && tray.vm.loadingAttachments
            }
        }

        Flow {
            width: parent.width
            spacing: 8
            visible: tray.vm !== null && tray.vm !== undefined && tray.vm.hasAttachments
            Repeater {
                model: tray.vm ? tray.vm.attachments : null
                delegate: ComposerAttachmentChip {
                    maxWidth: Math.min(260, content.width)
                    onRemove: (id) => tray.vm.removeAttachment(id)
                }
            }
        }

        Text {
            objectName: "attachmentError"
            width: parent.width
            visible: text.length > 0
            text: tray.vm ? tray.vm.attachmentError : ""
            color: Theme.error
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
        }
    }
}
