import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core
import "../components"

// The native chat: the top bar, the child-session strip, the transcript, the approval rail and the
// composer. The view model (Screens.chat) decides; this file lays out.
Rectangle {
    id: page
    objectName: "chatPage"
    color: "#FFFFFF"

    readonly property var vm: Screens.chat !== undefined ? Screens.chat : null
    readonly property var texts: vm ? vm.texts : null

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: page.vm !== null

        ChatTopBar {
            Layout.fillWidth: true
            vm: page.vm
            onRenameRequested: renameDialog.openFor(page.vm ? page.vm.title : "")
        }

        ChatChildStrip {
            Layout.fillWidth: true
            Layout.topMargin: 8
            vm: page.vm
            visible: page.vm !== null && page.vm.childSessions.length > 0
        }

        TranscriptView {
            id: transcript
            Layout.fillWidth: true
            Layout.fillHeight: true
            vm: page.vm
        }

        // The last send or reply failure, until the next message goes: a sentence, and what the
        // gateway said behind "Details".
        Column {
            Layout.fillWidth: true
            Layout.maximumWidth: 720
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 6
            spacing: 2
            visible: replyError.text.length > 0
            Text {
                id: replyError
                objectName: "chatReplyError"
                width: parent.width
                text: page.vm ? page.vm.replyError : ""
                color: Theme.error
                font.pixelSize: Theme.smallSize
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            ErrorDetails {
                objectName: "chatReplyErrorDetails"
                width: parent.width
                detail: page.vm ? page.vm.replyErrorDetail : ""
                label: page.texts ? page.texts.errorDetails : ""
                hideLabel: page.texts ? page.texts.errorHideDetails : ""
            }
        }

        Column {
            objectName: "approvalRail"
            Layout.fillWidth: true
            Layout.maximumWidth: 720
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 8 : 0
            spacing: 8
            visible: page.vm !== null && page.vm.approvals.length > 0
            Repeater {
                model: page.vm ? page.vm.approvals : []
                delegate: ChatApprovalCard {
                    required property var modelData
                    width: parent ? parent.width : 0
                    request: modelData
                    onDecided: (id, decision) => page.vm.resolveApproval(id, decision)
                }
            }
        }

        Composer {
            id: composer
            Layout.fillWidth: true
            Layout.maximumWidth: 720 + 32
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            vm: page.vm
        }
    }

    Text {
        anchors.centerIn: parent
        visible: page.vm === null
        text: Strings.localChatConnecting
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
    }

    ChatRenameDialog {
        id: renameDialog
        onSaved: (label) => { if (page.vm) page.vm.renameSession(label) }
    }

    // A short message over the page (a failed rename).
    Rectangle {
        id: toast
        objectName: "chatToast"
        property alias text: toastText.text
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 140
        width: Math.min(toastText.implicitWidth + 32, page.width - 48)
        height: toastText.implicitHeight + 16
        radius: 8
        color: "#2B2B28"
        opacity: 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
        Text {
            id: toastText
            anchors.centerIn: parent
            width: parent.width - 32
            color: "#FFFFFF"
            font.pixelSize: Theme.bodySize
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Timer { id: toastTimer; interval: 3000; onTriggered: toast.opacity = 0 }
        function show(message) {
            toast.text = message
            toast.opacity = 1
            toastTimer.restart()
        }
    }

    Connections {
        target: page.vm
        ignoreUnknownSignals: true
        function onRenameFailed() { toast.show(Strings.renameSessionFailed) }
    }

    Shortcut {
        sequences: [StandardKey.New]
        enabled: page.vm !== null
        onActivated: page.vm.newChat()
    }

    Component.onCompleted: Qt.callLater(() => { if (page.vm) page.vm.pageShown() })
    // Unsent attachments go with the page, as its text does.
    Component.onDestruction: if (page.vm) page.vm.pageLeft()
}
