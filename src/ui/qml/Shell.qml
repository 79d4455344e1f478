import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio.Core
import "components"

// The navigation shell: the top bar with the titlebar's buttons, the sidebar (hidden and shown by
// the sidebar button) and the current section's page, which cross-fades into the next.
Rectangle {
    id: root
    objectName: "shell"
    color: Theme.page

    readonly property var shell: Screens.shell
    readonly property var titlebar: Screens.titlebar
    readonly property var texts: shell ? shell.texts : null
    readonly property string section: Controller ? Controller.section : "home"

    function text(key, fallback) { return texts && texts[key] !== undefined ? texts[key] : fallback }
    function pageUrl(name) {
        return Qt.resolvedUrl("pages/" + name.charAt(0).toUpperCase() + name.slice(1) + "Page.qml")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The window's top bar: sidebar, back and forward, talking over the titlebar channel.
        Rectangle {
            objectName: "topBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            color: Theme.sidebar
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.hairline }
            Row {
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Repeater {
                    model: [
                        { name: "sidebarButton", icon: "sidebar", method: "toggleSidebar", tip: "toggleSidebar" },
                        { name: "backButton", icon: "back", method: "navigateBack", tip: "back" },
                        { name: "forwardButton", icon: "forward", method: "navigateForward", tip: "forward" }
                    ]
                    delegate: Rectangle {
                        required property var modelData
                        objectName: modelData.name
                        readonly property bool buttonEnabled: modelData.method === "toggleSidebar"
                            || (modelData.method === "navigateBack" && root.titlebar && root.titlebar.canNavigateBack)
                        width: 28; height: 24; radius: 6
                        color: tapHover.hovered && buttonEnabled ? "#E9E9E4" : "transparent"
                        opacity: buttonEnabled ? 1 : 0.35
                        ShellIcon {
                            anchors.centerIn: parent
                            width: 16; height: 16
                            name: modelData.icon
                        }
                        HoverHandler { id: tapHover }
                        TapHandler {
                            enabled: parent.buttonEnabled
                            onTapped: if (root.titlebar) root.titlebar.invokeApp(modelData.method)
                        }
                        ToolTip.visible: tapHover.hovered
                        ToolTip.delay: 600
                        ToolTip.text: root.text(modelData.tip, modelData.tip)
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Rectangle {
                id: sidebar
                objectName: "sidebar"
                visible: Controller ? Controller.sidebarVisible : true
                color: Theme.sidebar
                Layout.fillHeight: true
                Layout.preferredWidth: 238
                Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: Theme.hairline }

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 10
                    anchors.rightMargin: 11
                    spacing: 2

                    ShellNavItem {
                        objectName: "newChatButton"
                        Layout.fillWidth: true
                        Layout.bottomMargin: 8
                        icon: "compose"
                        label: Strings.newSessionLabel
                        enabledItem: Controller ? !Controller.busy : false
                        onActivated: Controller.newChat()
                    }
                    Repeater {
                        model: [
                            { section: "home", icon: "home", label: Strings.navHome },
                            { section: "skills", icon: "skills", label: Strings.navSkills },
                            { section: "tasks", icon: "tasks", label: root.text("taskCenter", "Task center") },
                            { section: "messages", icon: "messages", label: root.text("messageCenter", "Message center") },
                            { section: "guide", icon: "guide", label: Strings.navGuide }
                        ]
                        delegate: ShellNavItem {
                            required property var modelData
                            objectName: "nav_" + modelData.section
                            Layout.fillWidth: true
                            icon: modelData.icon
                            label: modelData.label
                            badge: modelData.section === "messages" && root.shell ? root.shell.pendingBadge : ""
                            accessibleName: modelData.section === "messages" && root.shell ? root.shell.messageCenterAccessibleName
                                                                                          : modelData.label
                            current: root.section === modelData.section
                            onActivated: Controller.navigateTo(modelData.section)
                        }
                    }

                    Text {
                        text: root.text("project", "Project")
                        color: Theme.faintText
                        font.pixelSize: Theme.smallSize
                        Layout.topMargin: 14
                        Layout.leftMargin: 10
                        Layout.bottomMargin: 2
                    }
                    ShellNavItem {
                        objectName: "projectRow"
                        Layout.fillWidth: true
                        icon: "folder"
                        label: root.shell && root.shell.projectName.length > 0 ? root.shell.projectName : Strings.noWorkspaceSelected
                        current: root.section === "workspace"
                        onActivated: Controller.navigateTo("workspace")
                    }

                    Text {
                        text: root.text("chats", "Chats")
                        color: Theme.faintText
                        font.pixelSize: Theme.smallSize
                        Layout.topMargin: 14
                        Layout.leftMargin: 10
                        Layout.bottomMargin: 2
                    }
                    ListView {
                        id: chatList
                        objectName: "chatList"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        spacing: 1
                        model: root.shell ? root.shell.chats : null
                        boundsBehavior: Flickable.StopAtBounds
                        delegate: Rectangle {
                            id: chatRow
                            required property string key
                            required property string title
                            required property string time
                            required property bool current
                            width: ListView.view.width
                            height: 30
                            radius: 8
                            color: current ? "#E9EEF1" : (rowHover.hovered ? "#EFEFEA" : "transparent")
                            HoverHandler { id: rowHover }
                            TapHandler { onTapped: Controller.openChat(chatRow.key) }
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 6
                                spacing: 6
                                Text {
                                    text: chatRow.title
                                    elide: Text.ElideRight
                                    color: chatRow.current ? Theme.primary : Theme.text
                                    font.pixelSize: Theme.bodySize
                                    Layout.fillWidth: true
                                }
                                Text {
                                    visible: !rowHover.hovered
                                    text: chatRow.time
                                    color: Theme.faintText
                                    font.pixelSize: Theme.smallSize
                                }
                                Rectangle {
                                    objectName: "archiveButton"
                                    visible: rowHover.hovered
                                    width: 22; height: 22; radius: 6
                                    color: archiveHover.hovered ? "#E2E2DC" : "transparent"
                                    ShellIcon { anchors.centerIn: parent; width: 14; height: 14; name: "archive" }
                                    HoverHandler { id: archiveHover }
                                    TapHandler { onTapped: Controller.archiveChat(chatRow.key) }
                                    ToolTip.visible: archiveHover.hovered
                                    ToolTip.text: Strings.archiveSession
                                }
                            }
                        }
                        Text {
                            objectName: "chatListEmpty"
                            visible: chatList.count === 0
                            x: 10; y: 6
                            width: chatList.width - 20
                            wrapMode: Text.WordWrap
                            text: root.text("chatsEmpty", "")
                            color: Theme.faintText
                            font.pixelSize: Theme.smallSize
                        }
                    }

                    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.hairline }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        ShellNavItem {
                            objectName: "nav_settings"
                            Layout.fillWidth: true
                            Layout.minimumWidth: implicitLabelWidth + 46
                            icon: "settings"
                            label: Strings.navSettings
                            current: root.section === "settings"
                            onActivated: Controller.navigateTo("settings")
                        }
                        Rectangle {
                            objectName: "hubBadge"
                            readonly property string state: Controller ? Controller.hubState : "needsAttention"
                            readonly property color tone: state === "ready" ? Theme.success
                                : state === "notSetUp" ? Theme.faintText : Theme.warning
                            implicitWidth: badgeRow.implicitWidth + 12
                            implicitHeight: 20
                            radius: 11
                            color: Qt.rgba(tone.r, tone.g, tone.b, 0.1)
                            Row {
                                id: badgeRow
                                anchors.centerIn: parent
                                spacing: 5
                                Rectangle { width: 6; height: 6; radius: 3; color: parent.parent.tone; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    objectName: "hubBadgeLabel"
                                    text: Strings[parent.parent.state] !== undefined ? Strings[parent.parent.state] : ""
                                    color: parent.parent.tone
                                    font.pixelSize: 11
                                }
                            }
                        }
                    }
                }
            }

            // The page of the current section; a change cross-fades the old page into the new one.
            Item {
                id: pageArea
                objectName: "pageArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true

                property int active: 0
                property string shownSection: ""
                readonly property bool fading: fade.running

                function show(name) {
                    if (name === shownSection)
                        return
                    if (shownSection === "") {
                        // The first page appears at once; only changes cross-fade.
                        shownSection = name
                        pageA.source = root.pageUrl(name)
                        pageA.opacity = 1
                        return
                    }
                    shownSection = name
                    const next = active === 0 ? pageB : pageA
                    const previous = active === 0 ? pageA : pageB
                    next.source = root.pageUrl(name)
                    next.opacity = 0
                    fade.previous = previous
                    fade.next = next
                    active = active === 0 ? 1 : 0
                    fade.restart()
                }

                Loader { id: pageA; objectName: "pageLoaderA"; anchors.fill: parent }
                Loader { id: pageB; objectName: "pageLoaderB"; anchors.fill: parent; opacity: 0 }

                ParallelAnimation {
                    id: fade
                    property Item previous
                    property Item next
                    NumberAnimation { target: fade.next; property: "opacity"; to: 1; duration: 180 }
                    NumberAnimation { target: fade.previous; property: "opacity"; to: 0; duration: 180 }
                    onFinished: if (fade.previous) fade.previous.source = ""
                }

                Component.onCompleted: show(root.section)
                Connections {
                    target: root
                    function onSectionChanged() { pageArea.show(root.section) }
                }
            }
        }
    }

    // Sign-in (the controller asks for it from the home page, the settings page and the tray).
    SignInDialog { id: signInDialog }

    // Sign-out confirmation.
    Popup {
        id: signOut
        objectName: "signOutDialog"
        modal: true
        Overlay.modal: Rectangle { color: Theme.scrim }
        anchors.centerIn: parent
        width: Math.min(420, root.width - 48)
        padding: 20
        background: Rectangle { color: Theme.card; radius: Theme.cardRadius; border.color: Theme.hairline }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                text: Strings.disconnectTitle
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.DemiBold
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
            }
            Text {
                text: Strings.disconnectMessage
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    objectName: "signOutCancel"
                    text: Strings.cancel
                    flat: true
                    onClicked: { signOut.close(); Controller.answerSignOut(false) }
                }
                Button {
                    id: confirmButton
                    objectName: "signOutConfirm"
                    text: Strings.disconnectThisMac
                    onClicked: { signOut.close(); Controller.answerSignOut(true) }
                    contentItem: Text {
                        text: confirmButton.text
                        color: "white"
                        font.pixelSize: Theme.buttonFontSize
                        font.weight: Font.Medium
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle { radius: 16; color: Theme.error; implicitHeight: 32; implicitWidth: 96 }
                }
            }
        }
    }

    // A short message at the bottom of the window.
    Rectangle {
        id: toast
        objectName: "toast"
        property string message
        visible: opacity > 0
        opacity: 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(toastText.implicitWidth + 32, root.width - 48)
        height: toastText.implicitHeight + 16
        radius: 8
        color: Theme.text
        Text {
            id: toastText
            anchors.centerIn: parent
            width: parent.width - 32
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            text: toast.message
            color: "white"
            font.pixelSize: Theme.bodySize
        }
        Behavior on opacity { NumberAnimation { duration: 150 } }
        Timer { id: toastTimer; interval: 3000; onTriggered: toast.opacity = 0 }
    }

    Connections {
        target: Controller
        function onSignOutRequested() { signOut.open() }
        function onSignInRequested(createAccount) { signInDialog.open(createAccount) }
        function onTransientMessage(key) {
            toast.message = Strings[key] !== undefined ? Strings[key] : key
            toast.opacity = 1
            toastTimer.restart()
        }
    }
}
